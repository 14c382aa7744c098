/*
 * Checks the WAV framing three ways: byte for byte on empty audio, both size fields and the copied
 * samples after the 44-byte header for two lengths, and the limit where the 32-bit size fields run
 * out.
 */
#include "rules/transcript/Pcm16Wav.hpp"

#include <gtest/gtest.h>

#include "rules/KavriRulesError.hpp"

namespace kavri {
namespace {

TEST(Pcm16WavTest, EmptyAudioGivesTheHeaderByteForByte) {
    const std::vector<std::uint8_t> expected = {
        'R',  'I',  'F', 'F', 36,   0,    0, 0, 'W', 'A', 'V', 'E',  // RIFF, n + 36, WAVE
        'f',  'm',  't', ' ', 16,   0,    0, 0, 1,   0,   1,   0,    // format block: PCM, mono
        0x80, 0x3E, 0,   0,   0x00, 0x7D, 0, 0, 2,   0,   16,  0,  // 16000 Hz, 32000 B/s, 2, 16 bit
        'd',  'a',  't', 'a', 0,    0,    0, 0,                    // data, n
    };
    EXPECT_EQ(pcm16Wav({}), expected);
}

TEST(Pcm16WavTest, SizesFollowTheDataAndTheDataIsUnchanged) {
    // A count of 3 shows that an odd length gets no pad byte; 960,000 bytes is 30 seconds at
    // 32,000 bytes per second.
    for (const std::size_t n : {std::size_t{3}, std::size_t{960'000}}) {
        std::vector<std::uint8_t> pcm(n);
        for (std::size_t i = 0; i < n; ++i) pcm[i] = static_cast<std::uint8_t>(i * 7);
        const auto wav = pcm16Wav(pcm);
        ASSERT_EQ(wav.size(), n + 44);  // no pad byte after an odd count
        // Reads a little-endian 32-bit field; the top byte is widened to unsigned first so that
        // shifting it by 24 cannot overflow a signed int.
        const auto field = [&](std::size_t at) {
            return wav[at] | wav[at + 1] << 8 | wav[at + 2] << 16 |
                   static_cast<std::uint32_t>(wav[at + 3]) << 24;
        };
        EXPECT_EQ(field(4), n + 36);
        EXPECT_EQ(field(40), n);
        EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), wav.begin() + 44));
    }
}

TEST(Pcm16WavTest, RefusesMoreThanTheSizeFieldsDescribe) {
    // The largest allowed count is itself accepted and fills the RIFF size field, while one byte
    // more must throw.
    const auto header = pcm16WavHeader(pcm16WavMaximumBytes);
    EXPECT_EQ(header[4], 0xFF);
    EXPECT_EQ(header[7], 0xFF);  // 2^32 − 1 at offset 4
    EXPECT_THROW(pcm16WavHeader(pcm16WavMaximumBytes + 1), KavriRulesError);
}

}  // namespace
}  // namespace kavri
