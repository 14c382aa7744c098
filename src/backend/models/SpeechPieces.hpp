#pragma once
// Whether 16 kHz mono 16-bit little-endian PCM holds speech, and its speech cut into pieces of
// at most 28 seconds (plus padding) for engines that cannot take long audio in one run. Pure
// functions, safe on any thread; the audio is read once, in place, and never copied.

#include <cstdint>
#include <span>
#include <vector>

#include "rules/language/IndexRange.hpp"

namespace kavri {

struct SpeechPieces {
    static constexpr int sampleRate = 16000;
    static constexpr double maximumSeconds = 28.0;  // the longest piece before padding
    static constexpr double padSeconds = 0.2;       // the most padding on either side of a piece

    // The level in dB of every 320-sample (20 ms) frame, the last frame possibly shorter; a
    // last odd byte is ignored. Silence is -100, and no level is lower.
    static std::vector<double> frameLevels(std::span<const std::uint8_t> pcm);

    // True when any frame is louder than -48 dB.
    static bool holdsSpeech(std::span<const std::uint8_t> pcm);

    // The pieces of speech as half-open sample ranges, ascending, not overlapping, none empty;
    // empty when the audio holds no speech. Silence between pieces is left out, long speech is
    // cut at its quietest frame, and pieces are padded by up to 0.2 s where that stays short of
    // halfway to a neighbour.
    static std::vector<IndexRange> cut(std::span<const std::uint8_t> pcm);
};

}  // namespace kavri
