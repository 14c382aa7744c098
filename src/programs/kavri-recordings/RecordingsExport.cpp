/*
 * Writes a kept recording out as a 48,000 Hz 16-bit PCM WAV file, or as a stored (uncompressed)
 * ZIP bundle of given files plus that WAV. Both exports stream audio from the RecordingStore in 1
 * MiB pieces through Output, which counts bytes so ZIP offsets can be taken and refused past 32
 * bits. Sizes are checked before AtomicFileWriter fills the target. For a bundle, the audio is
 * read once to compute its CRC and a second time to write it, because a local header must carry
 * the CRC before its data. The file entries come first, then the audio, then the central directory
 * and end record.
 */
#include "programs/kavri-recordings/RecordingsExport.hpp"

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/AtomicFileWriter.hpp"
#include "platform/system/FileDescriptor.hpp"
#include "rules/transcript/Pcm16Wav.hpp"

namespace kavri {

namespace {

// Size of each piece asked of the store while reading audio.
constexpr std::size_t pieceBytes = 1 << 20;
constexpr std::uint32_t sampleRate = 48'000;
// General-purpose flag bit 11, which marks entry names as UTF-8.
constexpr std::uint16_t utf8Names = 0x0800;
// Version 2.0, written both as "version needed" and "made by".
constexpr std::uint16_t zipVersion = 20;

using Bytes = std::vector<std::uint8_t>;

// Little-endian, as ZIP stores integers: 0x1234 becomes 34 12.
void put16(Bytes& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(Bytes& bytes, std::uint32_t value) {
    put16(bytes, static_cast<std::uint16_t>(value & 0xffff));
    put16(bytes, static_cast<std::uint16_t>(value >> 16));
}

void putText(Bytes& bytes, std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
}

// Built once, on first use; the static local is initialised by the language exactly once, even
// across threads.
const std::array<std::uint32_t, 256>& crcTable() {
    static const auto table = [] {
        std::array<std::uint32_t, 256> built{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            // The reflected CRC-32 polynomial that ZIP uses, processed least significant bit
            // first.
            for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
            built[n] = c;
        }
        return built;
    }();
    return table;
}

// Writes to a descriptor and counts the bytes, refusing past what a plain ZIP can address.
class Output {
  public:
    explicit Output(int fd) : fd_(fd) {}
    // writeAll failing throws the last system error, and the export then answers "refused".
    void write(std::span<const std::uint8_t> bytes) {
        if (!writeAll(fd_, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}))
            SystemError::throwLast("write the export");
        written_ += bytes.size();
    }
    // The count is 64-bit so it cannot wrap; once it passes 4,294,967,295 any offset asked for
    // throws, because ZIP's plain fields hold only 32 bits.
    std::uint32_t offset() const {
        if (written_ > std::numeric_limits<std::uint32_t>::max())
            throw PrivateBetaOperationError::invalidValue();
        return static_cast<std::uint32_t>(written_);
    }

  private:
    int fd_;
    std::uint64_t written_ = 0;
};

// Entries are stored, so size serves as both the compressed and the uncompressed size, and offset
// is where the local header begins.
struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
};

// The fields local and central headers share, from "version needed" to the name's length.
void putCommon(Bytes& bytes, const Entry& entry, const DesktopBundle& bundle) {
    put16(bytes, zipVersion);
    put16(bytes, utf8Names);
    // Method 0 means stored, matching the single size written twice below.
    put16(bytes, 0);  // stored
    put16(bytes, bundle.dosTime);
    put16(bytes, bundle.dosDate);
    put32(bytes, entry.crc);
    put32(bytes, entry.size);
    put32(bytes, entry.size);
    put16(bytes, static_cast<std::uint16_t>(entry.name.size()));
    put16(bytes, 0);  // no extra field
}

void writeLocalHeader(Output& out, Entry& entry, const DesktopBundle& bundle) {
    // The name's length must fit its 16-bit field.
    if (entry.name.size() > std::numeric_limits<std::uint16_t>::max())
        throw PrivateBetaOperationError::invalidValue();
    // The offset is recorded before the header is written, so the central directory can point back
    // at it.
    entry.offset = out.offset();
    Bytes header;
    put32(header, 0x04034b50);
    putCommon(header, entry, bundle);
    putText(header, entry.name);
    out.write(header);
}

void writeDirectory(Output& out, const std::vector<Entry>& entries, const DesktopBundle& bundle) {
    // The directory starts where the last entry's data ended; its size is the difference once it
    // is written.
    const std::uint32_t start = out.offset();
    Bytes directory;
    for (const auto& entry : entries) {
        put32(directory, 0x02014b50);
        put16(directory, zipVersion);  // made by
        putCommon(directory, entry, bundle);
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, 0);  // external attributes
        put32(directory, entry.offset);
        putText(directory, entry.name);
    }
    out.write(directory);
    // This offset call also refuses an archive whose directory would end past 32 bits.
    const std::uint32_t size = out.offset() - start;
    // The entry counts in the end record are 16-bit.
    if (entries.size() > std::numeric_limits<std::uint16_t>::max())
        throw PrivateBetaOperationError::invalidValue();
    Bytes end;
    put32(end, 0x06054b50);
    // Disk numbers are 0 because the archive is never split.
    put16(end, 0);
    put16(end, 0);
    put16(end, static_cast<std::uint16_t>(entries.size()));
    put16(end, static_cast<std::uint16_t>(entries.size()));
    put32(end, size);
    put32(end, start);
    // No archive comment.
    put16(end, 0);
    out.write(end);
}

std::uint32_t audioDataBytes(const RecordingStore& store, std::string_view recordingID) {
    const std::int64_t bytes = store.audioBytes(recordingID);
    // Leaves room for the 44 header bytes, so the header plus data, used as the bundle entry's
    // size, still fits 32 bits.
    if (bytes > std::numeric_limits<std::uint32_t>::max() - 44)
        throw PrivateBetaOperationError::invalidValue();
    return static_cast<std::uint32_t>(bytes);
}

void writeAudio(Output& out, const RecordingStore& store, std::string_view recordingID) {
    store.readAudio(recordingID, pieceBytes,
                    [&](std::span<const std::uint8_t> piece) { out.write(piece); });
}

}  // namespace

// Always 48,000 Hz; the rest of the header comes from pcm16WavHeader.
std::vector<std::uint8_t> RecordingsExport::wavHeader(std::uint32_t dataBytes) {
    const auto header = pcm16WavHeader(dataBytes, sampleRate);
    return {header.begin(), header.end()};
}

std::uint32_t RecordingsExport::crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    const auto& table = crcTable();
    // Inverting before and after makes chaining work: crc32(b, crc32(a)) equals the CRC of a
    // followed by b, which writeBundle relies on across pieces.
    crc = ~crc;
    for (const auto byte : bytes) crc = table[(crc ^ byte) & 0xffU] ^ (crc >> 8);
    return ~crc;
}

void RecordingsExport::writeWav(const RecordingStore& store, std::string_view recordingID,
                                const std::filesystem::path& target) {
    // Checked before the target is opened, so a recording too long for WAV leaves the target
    // untouched.
    const std::uint32_t dataBytes = audioDataBytes(store, recordingID);
    AtomicFileWriter::replaceFilled(target, [&](int fd) {
        Output out(fd);
        out.write(wavHeader(dataBytes));
        writeAudio(out, store, recordingID);
    });
}

void RecordingsExport::writeBundle(const RecordingStore& store, std::string_view recordingID,
                                   const DesktopBundle& bundle,
                                   const std::filesystem::path& target) {
    // The audio's digest comes first (one read), so that its entry streams in a second read.
    std::optional<Entry> audio;
    if (bundle.recordingName) {
        const std::uint32_t dataBytes = audioDataBytes(store, recordingID);
        const auto header = wavHeader(dataBytes);
        std::uint32_t crc = crc32(header);
        // First read of the audio, only for the digest; the header bytes are counted first, as
        // they come first in the entry.
        store.readAudio(recordingID, pieceBytes,
                        [&](std::span<const std::uint8_t> piece) { crc = crc32(piece, crc); });
        // The entry's size covers the 44 header bytes plus the audio; its offset is set later by
        // writeLocalHeader.
        audio = Entry{*bundle.recordingName + ".wav", crc, dataBytes + 44, 0};
    }
    AtomicFileWriter::replaceFilled(target, [&](int fd) {
        Output out(fd);
        std::vector<Entry> entries;
        // Each file needs its size and CRC before its header, which its bytes already in memory
        // allow.
        for (const auto& file : bundle.files) {
            if (file.bytes.size() > std::numeric_limits<std::uint32_t>::max())
                throw PrivateBetaOperationError::invalidValue();
            Entry entry{file.name, crc32(file.bytes), static_cast<std::uint32_t>(file.bytes.size()),
                        0};
            writeLocalHeader(out, entry, bundle);
            out.write(file.bytes);
            entries.push_back(std::move(entry));
        }
        if (audio) {
            writeLocalHeader(out, *audio, bundle);
            // Rebuilds the same header the CRC was computed over, from the size taken in the first
            // read.
            out.write(wavHeader(audio->size - 44));
            // Second read of the audio, streamed straight into the archive.
            writeAudio(out, store, recordingID);
            entries.push_back(*audio);
        }
        // Entries appear in the directory in the order they were written: files first, the audio
        // last.
        writeDirectory(out, entries, bundle);
    });
}

}  // namespace kavri
