#pragma once
// Reading an audio file the person imports: a RIFF/WAVE file of 48 kHz 16-bit linear PCM, mono
// or stereo (stereo is mixed down to mono, each frame the mean of its two samples rounded toward
// negative infinity). Other chunks before and after "data" are skipped. The samples stream out
// in pieces, never whole.
//
// Refusals are RecordingImportError: notAudio for anything but such a file (no RIFF/WAVE header,
// no "fmt " before "data", another encoding, rate, sample size or channel count, no samples,
// data that ends before its declared size), tooLong for more than four hours of audio (told from
// the header, before any sample is read). One reader thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/errors/KavriError.hpp"

namespace kavri {

class RecordingImportError : public KavriError {
  public:
    enum class Case { notAudio, tooLong };

    explicit RecordingImportError(Case kind);
    static RecordingImportError notAudio() { return RecordingImportError(Case::notAudio); }
    static RecordingImportError tooLong() { return RecordingImportError(Case::tooLong); }

    Case kind() const noexcept { return kind_; }
    // The refusal word the app is answered with: "import_not_audio" or "import_too_long".
    std::string_view refusal() const noexcept;
    bool operator==(const RecordingImportError& other) const { return kind_ == other.kind_; }

  private:
    Case kind_;
};

class WavImport {
  public:
    static constexpr std::uint32_t sampleRate = 48'000;
    static constexpr std::int64_t maximumFrames = std::int64_t{4} * 3'600 * sampleRate;
    // Frames in one piece: 10 seconds.
    static constexpr std::int64_t pieceFrames = 480'000;

    // Reads up to buffer.size() bytes into buffer; answers how many, 0 only at the end. May throw.
    using Read = std::function<std::size_t(std::span<std::uint8_t> buffer)>;

    // Reads the header up to the first sample. Throws RecordingImportError, or what read throws.
    explicit WavImport(Read read);

    int channels() const noexcept { return channels_; }
    std::int64_t frameCount() const noexcept { return frameCount_; }

    // The next piece of mono 16-bit little-endian PCM (at most pieceFrames frames), or none
    // after the last. Throws notAudio when the data ends early, or what read throws.
    std::optional<std::vector<std::uint8_t>> nextPiece();

  private:
    void readExactly(std::span<std::uint8_t> into);
    void skip(std::uint64_t count);
    void readFormat(std::uint32_t size);

    Read read_;
    int channels_ = 0;
    std::int64_t frameCount_ = 0;
    std::int64_t framesRead_ = 0;
    std::vector<std::uint8_t> frames_;
};

}  // namespace kavri
