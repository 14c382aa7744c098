/*
 * Reads a RIFF/WAVE stream through a read callback and turns it into 16-bit mono PCM pieces. The
 * constructor walks the chunks, checks the format chunk and stops at the start of "data", where it
 * fixes channels_ and frameCount_. After that, each nextPiece call reads the following frames
 * through the same callback and mixes stereo down to mono. nextPiece therefore relies on the
 * stream being left at the data, and a failure anywhere throws RecordingImportError.
 */
#include "backend/recordings/WavImport.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace kavri {

namespace {

constexpr std::uint16_t pcmFormat = 1;
constexpr std::uint16_t extensibleFormat = 0xFFFE;
// Chunks skipped before "data"; a file with more is no audio file this reader takes.
constexpr int maximumSkippedChunks = 64;

// Little-endian readers, since every RIFF field is stored little-endian.
std::uint16_t little16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

std::uint32_t little32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) |
           (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// Compares only the four tag bytes, not the literal's terminating zero.
bool isTag(const std::uint8_t* bytes, const char (&tag)[5]) {
    return std::memcmp(bytes, tag, 4) == 0;
}

}  // namespace

RecordingImportError::RecordingImportError(Case kind)
    : KavriError("RecordingImportError", "KavriRecordings.RecordingImportError",
                 static_cast<int>(kind), kind == Case::notAudio ? "notAudio" : "tooLong"),
      kind_(kind) {}

std::string_view RecordingImportError::refusal() const noexcept {
    return kind_ == Case::notAudio ? "import_not_audio" : "import_too_long";
}

// The 12-byte header is "RIFF", a 32-bit size that is not checked, then "WAVE".
WavImport::WavImport(Read read) : read_(std::move(read)) {
    std::array<std::uint8_t, 12> riff{};
    readExactly(riff);
    if (!isTag(riff.data(), "RIFF") || !isTag(riff.data() + 8, "WAVE"))
        throw RecordingImportError::notAudio();
    // Counts every chunk header read, the fmt chunk included. The 66th header is refused.
    for (int skipped = 0;; ++skipped) {
        if (skipped > maximumSkippedChunks) throw RecordingImportError::notAudio();
        std::array<std::uint8_t, 8> header{};
        readExactly(header);
        const std::uint32_t size = little32(header.data() + 4);
        if (isTag(header.data(), "fmt ")) {
            readFormat(size);
        } else if (isTag(header.data(), "data")) {
            if (channels_ == 0) throw RecordingImportError::notAudio();
            // The count is taken from the byte count and rounded down: 9,600 data bytes in stereo
            // give 9,600 / 4 = 2,400 frames.
            frameCount_ = size / static_cast<std::uint32_t>(2 * channels_);
            if (frameCount_ == 0) throw RecordingImportError::notAudio();
            if (frameCount_ > maximumFrames) throw RecordingImportError::tooLong();
            return;
        } else {
            // Chunks are padded to an even length, so a 3-byte chunk skips 4 bytes.
            skip(std::uint64_t{size} + (size & 1U));
        }
    }
}

void WavImport::readFormat(std::uint32_t size) {
    // A second fmt chunk, or a size outside 16 to 1,024 bytes, is refused.
    if (channels_ != 0 || size < 16 || size > 1'024) throw RecordingImportError::notAudio();
    // The pad byte is read too, so the next chunk header starts aligned.
    std::vector<std::uint8_t> format(size + (size & 1U));
    readExactly(format);
    const std::uint16_t encoding = little16(format.data());
    const std::uint16_t channels = little16(format.data() + 2);
    const std::uint32_t rate = little32(format.data() + 4);
    const std::uint16_t blockAlign = little16(format.data() + 12);
    const std::uint16_t bits = little16(format.data() + 14);
    // An extensible format names its encoding in the first two bytes of its sub-format.
    const bool pcm = encoding == pcmFormat || (encoding == extensibleFormat && size >= 26 &&
                                               little16(format.data() + 24) == pcmFormat);
    // Only PCM at sampleRate with 16 bits is accepted, in 1 or 2 channels with a block of 2 bytes
    // per channel.
    if (!pcm || rate != sampleRate || bits != 16 || (channels != 1 && channels != 2) ||
        blockAlign != 2 * channels)
        throw RecordingImportError::notAudio();
    channels_ = channels;
}

// The callback answers how many bytes it gave, so short reads are looped. A zero means the stream
// ended early, which counts as not audio.
void WavImport::readExactly(std::span<std::uint8_t> into) {
    std::size_t done = 0;
    while (done < into.size()) {
        const std::size_t got = read_(into.subspan(done));
        if (got == 0) throw RecordingImportError::notAudio();
        done += got;
    }
}

void WavImport::skip(std::uint64_t count) {
    std::array<std::uint8_t, 4'096> scratch{};
    while (count > 0) {
        const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(count, scratch.size()));
        readExactly(std::span(scratch).first(part));
        count -= part;
    }
}

// Gives at most pieceFrames frames per call, and none once frameCount_ frames are read.
std::optional<std::vector<std::uint8_t>> WavImport::nextPiece() {
    if (framesRead_ >= frameCount_) return std::nullopt;
    const auto frames = static_cast<std::size_t>(std::min(pieceFrames, frameCount_ - framesRead_));
    frames_.resize(frames * 2 * static_cast<std::size_t>(channels_));
    readExactly(frames_);
    framesRead_ += static_cast<std::int64_t>(frames);
    if (channels_ == 1) return frames_;
    // Stereo frames are 4 bytes, left then right. Each output sample is 2 bytes, stored low byte
    // first.
    std::vector<std::uint8_t> mono(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto left = static_cast<std::int16_t>(little16(&frames_[4 * i]));
        const auto right = static_cast<std::int16_t>(little16(&frames_[4 * i + 2]));
        // Arithmetic shift: the mean rounded toward negative infinity, always in range.
        const auto mixed = static_cast<std::uint16_t>((left + right) >> 1);
        mono[2 * i] = static_cast<std::uint8_t>(mixed & 0xff);
        mono[2 * i + 1] = static_cast<std::uint8_t>(mixed >> 8);
    }
    return mono;
}

}  // namespace kavri
