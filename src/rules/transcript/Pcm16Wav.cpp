/*
 * Builds the 44-byte RIFF/WAVE header for mono 16-bit PCM and prepends it to the raw sample bytes,
 * writing every multi-byte field little-endian.
 */
#include "rules/transcript/Pcm16Wav.hpp"

#include <cstring>

#include "rules/KavriRulesError.hpp"

namespace kavri {

namespace {

void putLittleEndian(std::uint8_t* at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void putText(std::uint8_t* at, const char (&text)[5]) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(text[i]);
}

}  // namespace

std::array<std::uint8_t, 44> pcm16WavHeader(std::uint64_t pcmByteCount, std::uint32_t sampleRate) {
    // Oversized counts are rejected before the 32-bit size fields are written.
    if (pcmByteCount > pcm16WavMaximumBytes) throw KavriRulesError::invalidValue();
    const auto n = static_cast<std::uint32_t>(pcmByteCount);
    std::array<std::uint8_t, 44> header{};
    std::uint8_t* h = header.data();
    putText(h, "RIFF");
    // RIFF size is the data size plus the 36 header bytes after this field: 102 data bytes give
    // 138.
    putLittleEndian(h + 4, n + 36, 4);
    putText(h + 8, "WAVE");
    putText(h + 12, "fmt ");
    putLittleEndian(h + 16, 16, 4);
    // Format 1 is PCM, with one channel.
    putLittleEndian(h + 20, 1, 2);
    putLittleEndian(h + 22, 1, 2);
    putLittleEndian(h + 24, sampleRate, 4);
    // Byte rate and block align follow from 2 bytes per mono sample.
    putLittleEndian(h + 28, sampleRate * 2, 4);
    putLittleEndian(h + 32, 2, 2);
    putLittleEndian(h + 34, 16, 2);
    putText(h + 36, "data");
    putLittleEndian(h + 40, n, 4);
    return header;
}

std::vector<std::uint8_t> pcm16Wav(std::span<const std::uint8_t> pcm) {
    const auto header = pcm16WavHeader(pcm.size());
    std::vector<std::uint8_t> file(header.size() + pcm.size());
    std::memcpy(file.data(), header.data(), header.size());
    // The copy is skipped for empty input, so memcpy is never given an empty span's data pointer.
    if (!pcm.empty()) std::memcpy(file.data() + header.size(), pcm.data(), pcm.size());
    return file;
}

}  // namespace kavri
