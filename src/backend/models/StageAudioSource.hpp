#pragma once
// The audio of one operation as the stage runner reads it: pieces of 16 kHz mono 16-bit
// little-endian PCM that together hold exactly twice frameCount bytes. Readers ask for pieces
// 0, 1, … in increasing order, each once; a source may refuse any other order and check each
// piece as it opens it. One reader thread.

#include <cstdint>
#include <vector>

namespace kavri {

class StageAudioSource {
  public:
    virtual ~StageAudioSource() = default;

    virtual std::int64_t pieceCount() const = 0;
    // The number of 16-bit mono frames in all pieces together.
    virtual std::int64_t frameCount() const = 0;
    // The PCM bytes of the piece, or throws.
    virtual std::vector<std::uint8_t> read(std::int64_t index) = 0;

  protected:
    StageAudioSource() = default;
    StageAudioSource(const StageAudioSource&) = default;
    StageAudioSource& operator=(const StageAudioSource&) = default;
};

}  // namespace kavri
