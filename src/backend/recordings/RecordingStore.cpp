/*
 * Keeps each recording as a folder under folder_, named by its 32-character lowercase hex
 * identifier and holding the audio file and optional record and name files. New recordings are
 * built in a hidden ".pending-…" folder, flushed, then renamed into place in one step, so a reader
 * sees either the complete old recording or the complete new one. Removal first renames the folder
 * to a hidden ".deleted-…" name and only then deletes it. Any hidden entry found later is
 * therefore a leftover, which removeLeftovers clears. lock_ serialises the renames and the listing
 * of folder_.
 */
#include "backend/recordings/RecordingStore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/AtomicFileWriter.hpp"
#include "platform/system/FileDescriptor.hpp"
#include "platform/system/FolderTree.hpp"
#include "platform/system/UuidText.hpp"
#include "platform/system/WholeFile.hpp"
#include "platform/text/LowerHex.hpp"

namespace kavri {

namespace {

constexpr std::size_t recordingIDLength = 32;
// This is 12 × 1024 × 1024 bytes. A record file any longer is not read.
constexpr std::size_t maximumRecordBytes = 12'582'912;
constexpr std::size_t maximumNameBytes = 4'096;

[[noreturn]] void refuse() {
    throw PrivateBetaOperationError::invalidValue();
}

bool isHidden(const std::string& name) {
    return !name.empty() && name.front() == '.';
}

// The names of a folder's entries, without "." and "..".
std::vector<std::string> entryNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) SystemError::throwLast("list the recordings");
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    return names;
}

// lstat does not follow links, so a symbolic link to a folder does not count as a folder. That
// stops removal and lookups from reaching through a link.
bool isFolder(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

void removeEntry(const std::filesystem::path& path) {
    if (isFolder(path)) {
        FolderTree::remove(path);
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        SystemError::throwLast("remove a leftover recording file");
    }
}

// This goes through the raw renameat2 system call so that the no-replace and exchange flags can be
// used. Like rename, it returns -1 and sets errno on failure.
int renameWithFlags(const std::filesystem::path& from, const std::filesystem::path& to,
                    unsigned flags) {
    return static_cast<int>(
        ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags));
}

// For example, kind "pending" gives ".pending-" followed by a fresh UUID. The leading dot is what
// marks the entry as a leftover.
std::string hiddenName(std::string_view kind) {
    std::string name(1, '.');
    name.append(kind).append("-").append(randomUuidText());
    return name;
}

std::string_view asText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Writes every piece in order to a fresh file, flushed before it is closed.
void writeAudio(const std::filesystem::path& path, const RecordingStore::AudioPieces& pieces) {
    FileDescriptor file =
        FileDescriptor::open(path, O_WRONLY | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
    if (!file) SystemError::throwLast("create the recording's audio");
    while (const auto piece = pieces()) {
        if (!writeAll(file.get(), asText(*piece)))
            SystemError::throwLast("write the recording's audio");
    }
    if (!syncDescriptor(file.get())) SystemError::throwLast("flush the recording's audio");
    file.closeChecked("close the recording's audio");
}

FileDescriptor openAudio(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a final symbolic link. A missing audio file counts as an invalid request,
    // while other errors surface as system errors.
    FileDescriptor file = FileDescriptor::open(path, O_RDONLY | O_NOFOLLOW);
    if (!file) {
        if (errno == ENOENT) refuse();
        SystemError::throwLast("open the recording's audio");
    }
    return file;
}

std::int64_t sizeOf(const FileDescriptor& file) {
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) SystemError::throwLast("read the audio's size");
    return status.st_size;
}

// Reads exactly count bytes at offset.
void readAt(const FileDescriptor& file, std::span<std::uint8_t> into, std::int64_t offset) {
    // pread leaves the file offset alone, so the same descriptor can serve reads at many offsets.
    // A zero return means the file ended early and becomes EIO, so the read cannot loop forever.
    std::size_t done = 0;
    while (done < into.size()) {
        const auto got = retryingInterrupted([&] {
            return ::pread(file.get(), into.data() + done, into.size() - done,
                           static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        });
        if (got < 0) SystemError::throwLast("read the recording's audio");
        if (got == 0) throw SystemError("read the recording's audio", EIO);
        done += static_cast<std::size_t>(got);
    }
}

}  // namespace

RecordingStore::RecordingStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

// Used by the path builders and listers alike, so only entries with this exact form are treated as
// recordings.
bool RecordingStore::isRecordingID(std::string_view text) noexcept {
    return isLowerHex(text, recordingIDLength);
}

std::filesystem::path RecordingStore::recordingFolder(std::string_view recordingID) const {
    if (!isRecordingID(recordingID)) refuse();
    return folder_ / std::string(recordingID);
}

// This refuses both malformed identifiers and recordings that are not kept.
std::filesystem::path RecordingStore::keptFolder(std::string_view recordingID) const {
    auto folder = recordingFolder(recordingID);
    if (!isFolder(folder)) refuse();
    return folder;
}

// Hidden entries are cleared at the top level and one level down inside each recording folder. The
// folder is then flushed so the removals persist.
void RecordingStore::removeLeftovers() {
    const std::lock_guard guard(lock_);
    for (const auto& name : entryNames(folder_)) {
        const auto path = folder_ / name;
        if (isHidden(name)) {
            removeEntry(path);
        } else if (isFolder(path)) {
            for (const auto& inner : entryNames(path))
                if (isHidden(inner)) removeEntry(path / inner);
        }
    }
    AtomicFileWriter::syncFolder(folder_);
}

// This turns the stage's indexed pieces into the AudioPieces generator that keep expects. With
// pieceCount 3 it reads pieces 0, 1 and 2, then yields nothing.
void RecordingStore::copy(std::string_view recordingID, std::span<const std::uint8_t> record,
                          StageAudioSource& audio, const std::optional<std::string>& name) {
    std::int64_t next = 0;
    const std::int64_t count = audio.pieceCount();
    keep(
        recordingID, record,
        [&]() -> std::optional<std::vector<std::uint8_t>> {
            if (next >= count) return std::nullopt;
            return audio.read(next++);
        },
        name);
}

void RecordingStore::keepAudio(std::string_view recordingID, const AudioPieces& pieces,
                               const std::optional<std::string>& name) {
    keep(recordingID, std::nullopt, pieces, name);
}

// The pending folder sits inside folder_, so the final rename stays on one filesystem. The folder
// is flushed before place, so its contents are durable before it becomes visible.
void RecordingStore::keep(std::string_view recordingID,
                          std::optional<std::span<const std::uint8_t>> record,
                          const AudioPieces& pieces, const std::optional<std::string>& name) {
    if (!isRecordingID(recordingID)) refuse();
    const auto pending = folder_ / hiddenName("pending");
    if (::mkdir(pending.c_str(), S_IRWXU) != 0)
        SystemError::throwLast("create a pending recording");
    try {
        writeAudio(pending / std::string(audioFileName), pieces);
        if (record)
            AtomicFileWriter::createNew(pending / std::string(recordFileName), asText(*record),
                                        true);
        if (name) AtomicFileWriter::createNew(pending / std::string(nameFileName), *name, true);
        AtomicFileWriter::syncFolder(pending);
        place(pending, recordingID);
    } catch (...) {
        try {
            FolderTree::remove(pending);
        } catch (const SystemError&) {
            // Left for removeLeftovers at the next start; the first failure is the one to tell.
        }
        throw;
    }
}

// lock_ is held only around the rename and flush, not while audio is written. RENAME_NOREPLACE
// fails with EEXIST when the recording already exists, and only then does the exchange path run.
void RecordingStore::place(const std::filesystem::path& pending, std::string_view recordingID) {
    const auto target = folder_ / std::string(recordingID);
    const std::lock_guard guard(lock_);
    if (renameWithFlags(pending, target, RENAME_NOREPLACE) != 0) {
        if (errno != EEXIST) SystemError::throwLast("place the recording");
        // One rename swaps the whole new recording in; the old one then sits at the pending name.
        if (renameWithFlags(pending, target, RENAME_EXCHANGE) != 0)
            SystemError::throwLast("replace the recording");
        // The swap is flushed before the old recording, now under the pending name, is deleted.
        AtomicFileWriter::syncFolder(folder_);
        FolderTree::remove(pending);
        return;
    }
    AtomicFileWriter::syncFolder(folder_);
}

void RecordingStore::updateRecord(std::string_view recordingID,
                                  std::span<const std::uint8_t> record) {
    const std::lock_guard guard(lock_);
    const auto folder = keptFolder(recordingID);
    AtomicFileWriter::replace(folder / std::string(recordFileName), asText(record));
}

// The identifier is validated before taking the lock. Returns false when no such recording is
// kept.
bool RecordingStore::remove(std::string_view recordingID) {
    const auto folder = recordingFolder(recordingID);
    const std::lock_guard guard(lock_);
    if (!isFolder(folder)) return false;
    const auto aside = folder_ / hiddenName("deleted");
    // After this rename the recording is invisible to every lookup, even if the deletion below is
    // interrupted.
    if (::rename(folder.c_str(), aside.c_str()) != 0)
        SystemError::throwLast("set a recording aside");
    AtomicFileWriter::syncFolder(folder_);
    FolderTree::remove(aside);
    return true;
}

// Names are collected under the lock, and the lock is released before remove, which takes lock_
// itself. Recordings that vanish in between are not counted.
std::size_t RecordingStore::removeAll() {
    std::vector<std::string> kept;
    {
        const std::lock_guard guard(lock_);
        for (const auto& name : entryNames(folder_))
            if (isRecordingID(name)) kept.push_back(name);
    }
    std::size_t removed = 0;
    for (const auto& recordingID : kept)
        if (remove(recordingID)) ++removed;
    return removed;
}

// Names are sorted so the listing order is stable. A recording whose record file cannot be read
// within the limits is left out, and each listed one carries the SHA-256 digest of its record
// bytes.
std::vector<KeptRecording> RecordingStore::recordings() const {
    std::vector<std::string> names;
    {
        const std::lock_guard guard(lock_);
        names = entryNames(folder_);
    }
    std::sort(names.begin(), names.end());
    std::vector<KeptRecording> kept;
    for (const auto& name : names) {
        if (!isRecordingID(name)) continue;
        const auto bytes =
            WholeFile::read(folder_ / name / std::string(recordFileName), maximumRecordBytes,
                            WholeFile::Longer::refuse, WholeFile::FinalLink::refuse);
        if (bytes) kept.push_back({name, Sha256::hexDigest(*bytes)});
    }
    return kept;
}

bool RecordingStore::contains(std::string_view recordingID) const {
    // A malformed identifier throws rather than returning false.
    return isFolder(recordingFolder(recordingID));
}

std::vector<std::uint8_t> RecordingStore::record(std::string_view recordingID) const {
    const auto bytes =
        WholeFile::read(keptFolder(recordingID) / std::string(recordFileName), maximumRecordBytes,
                        WholeFile::Longer::refuse, WholeFile::FinalLink::refuse);
    // A kept recording with no readable record, such as one stored by keepAudio, is refused.
    if (!bytes) refuse();
    return {bytes->begin(), bytes->end()};
}

std::optional<std::string> RecordingStore::name(std::string_view recordingID) const {
    return WholeFile::read(keptFolder(recordingID) / std::string(nameFileName), maximumNameBytes,
                           WholeFile::Longer::refuse, WholeFile::FinalLink::refuse);
}

std::int64_t RecordingStore::audioBytes(std::string_view recordingID) const {
    return sizeOf(openAudio(keptFolder(recordingID) / std::string(audioFileName)));
}

// This splits the audio into consecutive chunkBytes pieces, and only the last may be shorter. With
// a chunk size of 1000 and 2500 bytes of audio it yields sequences 0, 1 and 2, the last of 500
// bytes. Empty audio gives an empty list.
std::vector<PrivateBetaFetchedChunkInfo> RecordingStore::chunks(
    std::string_view recordingID) const {
    const auto file = openAudio(keptFolder(recordingID) / std::string(audioFileName));
    const std::int64_t total = sizeOf(file);
    std::vector<PrivateBetaFetchedChunkInfo> list;
    std::vector<std::uint8_t> buffer;
    for (std::int64_t offset = 0, sequence = 0; offset < total; offset += chunkBytes, ++sequence) {
        buffer.resize(static_cast<std::size_t>(std::min(chunkBytes, total - offset)));
        readAt(file, buffer, offset);
        list.emplace_back(sequence, buffer);
    }
    return list;
}

std::vector<std::uint8_t> RecordingStore::chunk(std::string_view recordingID,
                                                std::int64_t sequence) const {
    const auto file = openAudio(keptFolder(recordingID) / std::string(audioFileName));
    const std::int64_t total = sizeOf(file);
    // The chunk count rounds up: 2500 bytes in chunks of 1000 gives 3, so sequences 0 to 2 pass.
    // Empty audio refuses every sequence.
    if (sequence < 0 || sequence >= (total + chunkBytes - 1) / chunkBytes) refuse();
    const std::int64_t offset = sequence * chunkBytes;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(chunkBytes, total - offset)));
    readAt(file, bytes, offset);
    return bytes;
}

// The span passed to each points into a buffer that is reused, so it is valid only during that
// call.
void RecordingStore::readAudio(
    std::string_view recordingID, std::size_t pieceBytes,
    const std::function<void(std::span<const std::uint8_t>)>& each) const {
    const auto file = openAudio(keptFolder(recordingID) / std::string(audioFileName));
    const std::int64_t total = sizeOf(file);
    std::vector<std::uint8_t> buffer;
    for (std::int64_t offset = 0; offset < total;) {
        buffer.resize(static_cast<std::size_t>(
            std::min(static_cast<std::int64_t>(pieceBytes), total - offset)));
        readAt(file, buffer, offset);
        each(buffer);
        offset += static_cast<std::int64_t>(buffer.size());
    }
}

}  // namespace kavri
