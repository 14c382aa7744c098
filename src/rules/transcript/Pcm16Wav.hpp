#pragma once
// WAV framing of the 16 kHz mono 16-bit PCM that the rules and engines exchange.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace kavri {

// Samples per second of all PCM audio that the rules and engines exchange.
inline constexpr int pcm16WavSampleRate = 16000;

// The most PCM bytes a WAV header's 32-bit size fields can describe (2^32 − 1 − 36).
inline constexpr std::uint64_t pcm16WavMaximumBytes = 4'294'967'259ULL;

// The 44-byte header that frames pcmByteCount bytes of 16-bit little-endian mono samples at
// sampleRate samples per second (16,000 unless given). Throws KavriRulesError::invalidValue
// past pcm16WavMaximumBytes.
std::array<std::uint8_t, 44> pcm16WavHeader(std::uint64_t pcmByteCount,
                                            std::uint32_t sampleRate = pcm16WavSampleRate);

// The header followed by the given bytes unchanged (an odd count gets no pad byte). Throws
// KavriRulesError::invalidValue past pcm16WavMaximumBytes.
std::vector<std::uint8_t> pcm16Wav(std::span<const std::uint8_t> pcm);

}  // namespace kavri
