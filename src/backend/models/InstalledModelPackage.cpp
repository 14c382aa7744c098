/*
 * Checks an installed model package against its catalog entry and remembers a pass, so later
 * checks need not read every byte. verify tries a process-wide fingerprint map keyed by the
 * package folder, then the stamp file beside the model, then the kept check in the shared kept
 * folder. Only when all three miss does verifyFully read the manifest and hash each file, and
 * recordPass then writes the stamp and the kept check. A stamp combines each file's size,
 * modification time and sampled bytes, while the content identity behind kept checks leaves out
 * times and samples pieces spread over each file. The fingerprint map and the kept folder are
 * statics, each behind its own mutex.
 */
#include "backend/models/InstalledModelPackage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/host/CompanionBackendError.hpp"
#include "logging/KavriLog.hpp"
#include "logging/LoggedSizes.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/json/JsonDecodingError.hpp"
#include "platform/json/JsonMember.hpp"
#include "platform/json/JsonNumbers.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/system/AtomicFileWriter.hpp"
#include "platform/system/FileDescriptor.hpp"
#include "platform/system/Mutex.hpp"
#include "platform/system/OwnerOnlyFolder.hpp"
#include "platform/system/WholeFile.hpp"
#include "platform/text/DecimalText.hpp"

namespace kavri {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view area = "models";
// A package whose folder is named m keeps its check as m.verified in the kept folder.
constexpr std::string_view keptSuffix = ".verified";
// A record of a stamp is a few hundred bytes per file; anything far longer is no record.
constexpr std::size_t largestRecord = 1024 * 1024;

// Stamps of packages that passed in this process, keyed by the folder path's native string; a
// matching entry lets verify return without reading the stamp file.
struct Fingerprints {
    Mutex lock;
    std::map<std::string, std::string, std::less<>> byFolder GUARDED_BY(lock);
};

// The kept-check folder set by keepChecks; empty means kept checks are neither read nor written.
struct KeptFolder {
    Mutex lock;
    std::optional<fs::path> folder GUARDED_BY(lock);
};

// A function-local static, so it is built on first use and its initialization is thread-safe by
// the language's rules.
Fingerprints& fingerprints() {
    static Fingerprints shared;
    return shared;
}

KeptFolder& keptFolder() {
    static KeptFolder shared;
    return shared;
}

// Returns a copy, so the caller compares it after the lock is released.
std::optional<std::string> fingerprint(const fs::path& folder) {
    auto& shared = fingerprints();
    MutexLock guard(shared.lock);
    const auto found = shared.byFolder.find(folder.native());
    if (found == shared.byFolder.end()) return std::nullopt;
    return found->second;
}

// Replaces any earlier stamp of the folder, so a newer pass overwrites the old fingerprint.
void setFingerprint(const fs::path& folder, const std::string& stamp) {
    auto& shared = fingerprints();
    MutexLock guard(shared.lock);
    shared.byFolder.insert_or_assign(folder.native(), stamp);
}

void forgetFingerprint(const fs::path& folder) {
    auto& shared = fingerprints();
    MutexLock guard(shared.lock);
    shared.byFolder.erase(folder.native());
}

// Copied under the lock, so a concurrent keepChecks cannot change the path while a caller uses it.
std::optional<fs::path> currentKeptFolder() {
    auto& shared = keptFolder();
    MutexLock guard(shared.lock);
    return shared.folder;
}

// An open file read by offset; every failure throws SystemError naming the attempt.
class ReadFile {
  public:
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal if one is opened
    // here.
    explicit ReadFile(const fs::path& path)
        : descriptor_(FileDescriptor::open(path, O_RDONLY | O_NOCTTY)) {
        if (!descriptor_) throw SystemError("open a package file", errno);
    }

    // Up to count bytes from offset; fewer only at the end of the file.
    std::size_t read(std::uint8_t* into, std::size_t count, std::int64_t offset) const {
        std::size_t done = 0;
        // Loops because pread may return fewer bytes than asked; a return of 0 is the end of the
        // file, so the count falls short only there. Example: a 100-byte file read for 64 bytes at
        // offset 64 gives 36.
        while (done < count) {
            const auto got = retryingInterrupted([&] {
                return ::pread(descriptor_.get(), into + done, count - done,
                               static_cast<off_t>(offset) + static_cast<off_t>(done));
            });
            if (got < 0) throw SystemError("read a package file", errno);
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
        return done;
    }

    void hashRange(Sha256& hasher, std::vector<std::uint8_t>& buffer, std::int64_t offset,
                   std::size_t count) const {
        // Grows the buffer but never shrinks it, so repeated ranges reuse one allocation; only the
        // bytes actually read are hashed, so a range running past the end hashes fewer bytes.
        buffer.resize(std::max(buffer.size(), count));
        hasher.update(buffer.data(), read(buffer.data(), count, offset));
    }

    // Hashes from offset to the end of the file.
    void hashRest(Sha256& hasher, std::vector<std::uint8_t>& buffer, std::int64_t offset) const {
        buffer.resize(InstalledModelPackage::readPiece);
        for (;;) {
            const auto got = read(buffer.data(), buffer.size(), offset);
            hasher.update(buffer.data(), got);
            // A short read marks the end. A file that is an exact multiple of readPiece takes one
            // more read, which returns 0 bytes and adds nothing to the hash.
            if (got < buffer.size()) return;
            offset += static_cast<std::int64_t>(got);
        }
    }

  private:
    FileDescriptor descriptor_;
};

// Seconds since 1970 in the shortest decimal that reads back as the same double, ".0" when whole.
std::string secondsText(const struct timespec& time) {
    // Joins seconds and nanoseconds into one double; for example 12 s and 250000000 ns give 12.25.
    const double seconds =
        static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
    return decimal::shortestText(seconds);
}

// Follows symbolic links, unlike ownedAlone; none when the path cannot be examined.
std::optional<std::int64_t> fileSize(const fs::path& path) {
    struct stat facts {};
    if (::stat(path.c_str(), &facts) != 0) return std::nullopt;
    return static_cast<std::int64_t>(facts.st_size);
}

// Whether nobody but the effective user can have written the entry: ours, a folder or a regular
// file as expected, and no group or other write bit. Symbolic links are not followed.
bool ownedAlone(const fs::path& path, bool folder) {
    struct stat facts {};
    // lstat judges a link as a link, so a link in place of the folder or the stamp file fails the
    // kind test.
    if (::lstat(path.c_str(), &facts) != 0) return false;
    const bool kindMatches = folder ? S_ISDIR(facts.st_mode) : S_ISREG(facts.st_mode);
    return kindMatches && facts.st_uid == ::geteuid() && (facts.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The manifest's bytes, with one byte past the bound so that a longer file shows. Throws
// SystemError.
std::string boundedManifest(const fs::path& path) {
    const ReadFile file(path);
    // Asks for largestManifest + 1 bytes (16385); a result that long means the file exceeds the
    // bound, which callers test with size() > largestManifest.
    std::string bytes(InstalledModelPackage::largestManifest + 1, '\0');
    // Shrinks to the bytes actually read, so a short manifest carries no trailing zero bytes.
    bytes.resize(
        file.read(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size(), 0));  // NOLINT
    return bytes;
}

// Truncates: 1572864 bytes (1.5 MiB) gives "1".
std::string wholeMebibytes(std::int64_t bytes) {
    return std::to_string(bytes / 1048576);
}

std::string elapsedMilliseconds(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Any error, a missing file included, is ignored; a leftover record only needs to be gone when it
// can be.
void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Joins with "|" and no leading separator: ["a", "b"] gives "a|b"; an empty list gives an empty
// string.
std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) text += '|';
        text += part;
    }
    return text;
}

// Digits without grouping, for the error's own sentence; passed by pointer to sizeSentence.
std::string plainDecimal(std::int64_t count) {
    return std::to_string(count);
}

// The size failure's sentence with its numbers written by number.
std::string sizeSentence(const std::string& file, std::optional<std::int64_t> found,
                         std::int64_t expected, std::string (*number)(std::int64_t)) {
    // Example: file "a.bin", found 10, expected 12 gives "a.bin is 10 bytes, the catalog says 12".
    if (!found) return file + " is missing";
    return file + " is " + number(*found) + " bytes, the catalog says " + number(expected);
}

// The failure as the warning writes it: sizes with their digits grouped, since the log's
// redaction takes eight digits in a row for a phone number; otherwise the sentence.
std::string loggedReason(const std::exception& error) {
    using Failure = InstalledModelPackage::CheckFailure;
    // Only size failures are rewritten; every other error, CheckFailure of other kinds included,
    // falls back to reason().
    const auto* failure = dynamic_cast<const Failure*>(&error);
    if (!failure || failure->kind() != Failure::Case::size)
        return InstalledModelPackage::reason(error);
    return sizeSentence(failure->file(), failure->found(), failure->expected(),
                        &LoggedSizes::grouped);
}

// Example: "a:b/c" becomes "a_b_c", so the backend id makes one folder name with no nested path.
std::string folderName(std::string backendID) {
    std::replace(backendID.begin(), backendID.end(), ':', '_');
    std::replace(backendID.begin(), backendID.end(), '/', '_');
    return backendID;
}

}  // namespace

// The kind's integer value becomes the error's code and the sentence its description.
InstalledModelPackage::CheckFailure::CheckFailure(Case kind, std::string file,
                                                  std::optional<std::int64_t> found,
                                                  std::int64_t expected, std::string sentence)
    : KavriError("CheckFailure", "CompanionBackendCore.InstalledModelPackage.CheckFailure",
                 static_cast<int>(kind), std::move(sentence)),
      kind_(kind),
      file_(std::move(file)),
      found_(found),
      expected_(expected) {}

InstalledModelPackage::CheckFailure InstalledModelPackage::CheckFailure::size(
    std::string file, std::optional<std::int64_t> found, std::int64_t expected) {
    auto sentence = sizeSentence(file, found, expected, &plainDecimal);
    return CheckFailure(Case::size, std::move(file), found, expected, std::move(sentence));
}

// A digest failure carries no size: found is none and expected 0.
InstalledModelPackage::CheckFailure InstalledModelPackage::CheckFailure::digest(std::string file) {
    auto sentence = file + " does not match the catalog's digest";
    return CheckFailure(Case::digest, std::move(file), std::nullopt, 0, std::move(sentence));
}

// A manifest failure names no file.
InstalledModelPackage::CheckFailure InstalledModelPackage::CheckFailure::manifest() {
    return CheckFailure(Case::manifest, {}, std::nullopt, 0,
                        "its manifest does not match the catalog");
}

// entry_ is declared before directory_, so it is already initialized when directory_ reads
// entry_.backendID after entry was moved in.
InstalledModelPackage::InstalledModelPackage(const fs::path& root, ModelCatalog::Entry entry)
    : entry_(std::move(entry)), directory_(root / folderName(entry_.backendID)) {}

fs::path InstalledModelPackage::manifestPath() const {
    return directory_ / manifestName;
}

// None when no kept folder is set; otherwise the folder's name plus ".verified" inside the kept
// folder, so packages with distinct folder names keep distinct records.
std::optional<fs::path> InstalledModelPackage::keptFile() const {
    const auto folder = currentKeptFolder();
    if (!folder) return std::nullopt;
    return *folder / (directory_.filename().native() + std::string(keptSuffix));
}

// A manifest that stat cannot examine, for any reason, counts as not installed. Any exception from
// verify, not only a CheckFailure, is logged and turned into failed.
TranscriptionEngineAvailability InstalledModelPackage::state() const noexcept {
    try {
        struct stat facts {};
        if (::stat(manifestPath().c_str(), &facts) != 0) {
            return TranscriptionEngineAvailability::notInstalled;
        }
        verify({});
        return TranscriptionEngineAvailability::installed;
    } catch (const std::exception& error) {
        KavriLog::warning(area, entry_.backendID + " failed its check: " + loggedReason(error));
        return TranscriptionEngineAvailability::failed;
    }
}

fs::path InstalledModelPackage::verifiedFile(std::string_view name) const {
    // Verifies before looking up the name, so even an unlisted name costs a check of the package.
    verify({});
    const auto file = std::find_if(entry_.files.begin(), entry_.files.end(),
                                   [&](const auto& each) { return each.name == name; });
    if (file == entry_.files.end()) throw CompanionBackendError::transcriptionBackendUnavailable();
    return directory_ / file->name;
}

// The manifest lists the catalog's files in catalog order. verifyFully skips the digests of names
// in hashed, but still checks their sizes.
void InstalledModelPackage::writeManifest(const Names& hashed) const {
    Json files = Json::array();
    for (const auto& file : entry_.files) {
        files.push_back(
            Json{{"byteCount", file.byteCount}, {"name", file.name}, {"sha256", file.sha256}});
    }
    const Json manifest{{"backendId", entry_.backendID},
                        {"files", std::move(files)},
                        {"version", std::string(manifestVersion)}};
    AtomicFileWriter::replace(manifestPath(), JsonWriter::platformStyle(manifest));
    // Verifying right after the write records the pass as fingerprint, stamp file and kept check,
    // so the first use after installing need not hash the files again.
    verify(hashed);
}

void InstalledModelPackage::remove() const {
    std::error_code failure;
    // symlink_status finds even a dangling link at the folder's path, and remove_all deletes a
    // link itself, not its target.
    if (fs::exists(fs::symlink_status(directory_, failure))) {
        fs::remove_all(directory_, failure);
        if (failure) throw SystemError("delete the model package", failure.value());
    }
    // The kept check and fingerprint are cleared even when no folder existed, so records of old
    // files cannot vouch for a later install.
    if (const auto kept = keptFile()) removeQuietly(*kept);
    forgetFingerprint(directory_);
}

void InstalledModelPackage::keepChecks(std::optional<fs::path> folder) {
    auto& shared = keptFolder();
    MutexLock guard(shared.lock);
    shared.folder = std::move(folder);
}

fs::path InstalledModelPackage::keptChecksFolder(const fs::path& stateFolder) {
    return stateFolder / "model-checks";
}

void InstalledModelPackage::forgetFingerprints() {
    auto& shared = fingerprints();
    MutexLock guard(shared.lock);
    shared.byFolder.clear();
}

bool InstalledModelPackage::stampFileVouches(const std::string& stamp) const {
    const auto path = directory_ / stampName;
    // Anyone else who can write here could vouch for altered model bytes.
    if (!ownedAlone(directory_, true) || !ownedAlone(path, false)) return false;
    // Refuses a file longer than largestRecord or reached through a final symbolic link. The text
    // must equal record(stamp), which appends each catalog digest, so a stamp written under other
    // catalog digests does not vouch.
    const auto text = WholeFile::read(path, largestRecord, WholeFile::Longer::refuse,
                                      WholeFile::FinalLink::refuse);
    return text && *text == record(stamp);
}

void InstalledModelPackage::verify(const Names& hashed) const {
    // Computing the stamp already reads each file's samples, so even the fingerprint path touches
    // every file.
    const auto stamp = fileStamp();
    if (stamp) {
        // A stamp equal to the remembered one means sizes, times and samples are unchanged since a
        // pass in this process.
        if (fingerprint(directory_) == stamp) return;
        if (stampFileVouches(*stamp)) {
            setFingerprint(directory_, *stamp);
            return;
        }
    }
    // Computed even when no kept folder is set, since recordPass takes it.
    const auto identity = contentIdentity();
    const auto kept = keptFile();
    if (identity && kept) {
        const auto text = WholeFile::read(*kept, largestRecord, WholeFile::Longer::refuse);
        if (text && *text == *identity) {
            // A pass by the kept check sets the fingerprint but does not rewrite the stamp file.
            if (stamp) setFingerprint(directory_, *stamp);
            return;
        }
    }

    const auto start = std::chrono::steady_clock::now();
    KavriLog::debug(area, entry_.backendID + ": checking its " +
                              wholeMebibytes(entry_.byteCount()) + " MiB before its first use");
    // Old records are removed before the full check, so a failed check leaves nothing that would
    // vouch for the files.
    removeQuietly(directory_ / stampName);
    if (kept) removeQuietly(*kept);
    try {
        verifyFully(hashed);
    } catch (...) {
        KavriLog::debug(area,
                        entry_.backendID + ": checked in " + elapsedMilliseconds(start) + " ms");
        throw;
    }
    recordPass(stamp, identity);
    KavriLog::debug(area, entry_.backendID + ": checked in " + elapsedMilliseconds(start) + " ms");
}

// The fingerprint is set first, so this process trusts the pass even when no file can be written.
// A failed stamp write is held back: when the kept check is written it only earns an info line;
// otherwise it is logged as a warning.
void InstalledModelPackage::recordPass(const std::optional<std::string>& stamp,
                                       const std::optional<std::string>& identity) const {
    std::exception_ptr stampFailure;
    if (stamp) {
        setFingerprint(directory_, *stamp);
        try {
            AtomicFileWriter::replace(directory_ / stampName, record(*stamp));
        } catch (const std::exception&) {
            stampFailure = std::current_exception();
        }
    }
    const auto kept = keptFile();
    if (kept && identity) {
        try {
            // Owner-only whatever the umask: a kept check vouches for files unread.
            OwnerOnlyFolder::make(kept->parent_path(), true);
            AtomicFileWriter::replace(*kept, *identity);
            if (stampFailure) {
                KavriLog::info(area,
                               entry_.backendID +
                                   ": kept its check in the state folder, not beside the model");
            }
            // A kept check covers later programs, so the warnings below are skipped.
            return;
        } catch (const std::exception& error) {
            KavriLog::warning(
                area, entry_.backendID + ": its check could not be kept in the state folder",
                error);
        }
    }
    if (stampFailure) {
        try {
            std::rethrow_exception(stampFailure);
        } catch (const std::exception& error) {
            KavriLog::warning(
                area, entry_.backendID + ": its check could not be kept for later programs", error);
        }
    } else if (!stamp) {
        KavriLog::warning(area, entry_.backendID +
                                    ": its check could not be kept for later programs, its files "
                                    "could not be read for a stamp");
    }
}

void InstalledModelPackage::verifyFully(const Names& hashed) const {
    // Checks run in order: manifest length, JSON, version and backend id, then for each catalog
    // file its size before its digest, so a truncated file fails by size without being hashed.
    const auto bytes = boundedManifest(manifestPath());
    if (bytes.size() > largestManifest) throw CheckFailure::manifest();
    const auto manifest = parseJsonText(bytes);
    if (manifest.is_discarded()) {
        throw JsonDecodingError::dataCorrupted("", "The given data was not valid JSON.");
    }
    // member is asked only of an object, so a manifest that is an array or a number fails as a
    // manifest mismatch, not as a JSON error.
    const Json* version = manifest.is_object() ? member(manifest, "version") : nullptr;
    const Json* backendID = manifest.is_object() ? member(manifest, "backendId") : nullptr;
    if (!version || !version->is_string() || version->get<std::string>() != manifestVersion ||
        !backendID || !backendID->is_string() ||
        backendID->get<std::string>() != entry_.backendID) {
        throw CheckFailure::manifest();
    }
    // The catalog entry, not the manifest, names the files checked.
    for (const auto& file : entry_.files) {
        const auto path = directory_ / file.name;
        const auto found = fileSize(path);
        if (!found || *found != file.byteCount) {
            throw CheckFailure::size(file.name, found, file.byteCount);
        }
        if (hashed.contains(file.name)) continue;
        if (sha256(path) != file.sha256) throw CheckFailure::digest(file.name);
    }
}

// Manifest first, then the catalog files in catalog order; any part missing gives none, and verify
// then skips the fingerprint and the stamp file.
std::optional<std::string> InstalledModelPackage::fileStamp() const {
    std::vector<std::string> parts;
    auto manifestPart = stampPart(manifestName, manifestPath());
    if (!manifestPart) return std::nullopt;
    parts.push_back(std::move(*manifestPart));
    for (const auto& file : entry_.files) {
        auto part = stampPart(file.name, directory_ / file.name);
        if (!part) return std::nullopt;
        parts.push_back(std::move(*part));
    }
    return joined(parts);
}

// Example: stamp S and files a (digest d1) and b (d2) give "S|a:d1|b:d2".
std::string InstalledModelPackage::record(std::string_view stamp) const {
    std::vector<std::string> parts{std::string(stamp)};
    for (const auto& file : entry_.files) parts.push_back(file.name + ":" + file.sha256);
    return joined(parts);
}

// Leaves out modification times, so the same bytes with new times still match a kept check; the
// manifest's hash ties the identity to the manifest's exact bytes.
std::optional<std::string> InstalledModelPackage::contentIdentity() const {
    try {
        const auto manifest = boundedManifest(manifestPath());
        if (manifest.size() > largestManifest) return std::nullopt;
        std::vector<std::string> parts{"content-v1", entry_.backendID, Sha256::hexDigest(manifest)};
        for (const auto& file : entry_.files) {
            const auto path = directory_ / file.name;
            const auto size = fileSize(path);
            if (!size) return std::nullopt;
            parts.push_back(file.name + ":" + std::to_string(*size) + ":" + file.sha256 + ":" +
                            spanDigest(path, *size));
        }
        return joined(parts);
    } catch (const SystemError&) {
        return std::nullopt;
    }
}

// Example: a 1000-byte file last modified at 12.25 s gives "name:1000:12.25:" followed by its
// sample digest.
std::optional<std::string> InstalledModelPackage::stampPart(std::string_view name,
                                                            const fs::path& file) {
    struct stat facts {};
    // stat follows links; the size it reports also places the sample digest's second range.
    if (::stat(file.c_str(), &facts) != 0) return std::nullopt;
    try {
        const auto size = static_cast<std::int64_t>(facts.st_size);
        return std::string(name) + ":" + std::to_string(size) + ":" + secondsText(facts.st_mtim) +
               ":" + sampleDigest(file, size);
    } catch (const SystemError&) {
        return std::nullopt;
    }
}

std::string InstalledModelPackage::sha256(const fs::path& file) {
    const ReadFile opened(file);
    Sha256 hasher;
    std::vector<std::uint8_t> buffer;
    opened.hashRest(hasher, buffer, 0);
    return lowerHex(hasher.finish());
}

// With sampleBytes 65536: a file of at most 65536 bytes is hashed whole by the first range; a
// 100000-byte file hashes bytes 0–65535 and then 65536–99999, the read stopping at the end; a
// 1000000-byte file hashes 0–65535 and 934464–999999.
std::string InstalledModelPackage::sampleDigest(const fs::path& file, std::int64_t size) {
    const ReadFile opened(file);
    Sha256 hasher;
    std::vector<std::uint8_t> buffer;
    opened.hashRange(hasher, buffer, 0, static_cast<std::size_t>(sampleBytes));
    if (size > sampleBytes) {
        const auto offset = size <= 2 * sampleBytes ? sampleBytes : size - sampleBytes;
        opened.hashRange(hasher, buffer, offset, static_cast<std::size_t>(sampleBytes));
    }
    return lowerHex(hasher.finish());
}

std::string InstalledModelPackage::spanDigest(const fs::path& file, std::int64_t size) {
    // At or under readPiece the span digest is the whole-file digest, so small files are read in
    // full.
    if (size <= static_cast<std::int64_t>(readPiece)) return sha256(file);
    const ReadFile opened(file);
    Sha256 hasher;
    std::vector<std::uint8_t> buffer;
    for (std::int64_t piece = 0; piece < spanPieces; ++piece) {
        // Piece k starts at (size - 65536) × k / 63, so the first piece starts at 0 and the last
        // ends at the file's end. For 8388608 bytes the step is about 132112. Above 4 MiB the step
        // is at least 64 KiB, so pieces do not overlap.
        const auto offset = (size - sampleBytes) * piece / (spanPieces - 1);
        opened.hashRange(hasher, buffer, offset, static_cast<std::size_t>(sampleBytes));
    }
    return lowerHex(hasher.finish());
}

std::string InstalledModelPackage::reason(const std::exception& error) {
    // A KavriError gives its description, which for a CheckFailure is its sentence; any other
    // exception gives what().
    if (const auto* known = dynamic_cast<const KavriError*>(&error)) return known->description();
    return error.what();
}

}  // namespace kavri
