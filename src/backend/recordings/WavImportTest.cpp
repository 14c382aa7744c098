/*
 * Builds RIFF/WAVE files in memory and feeds them to WavImport through a reader that returns at
 * most seven bytes per call, so every header field and sample may be split across reads. `Shape`
 * describes the file: its defaults give valid 48 kHz 16-bit mono PCM, and each test changes one
 * field. `samplesOf` drains `nextPiece` until it returns none and turns the little-endian pairs
 * back into samples. The tests cover mono pass-through, the stereo mean, the ten-second piece
 * size, each refusal the header triggers, and data that ends early while streaming.
 */
#include "backend/recordings/WavImport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace kavri::wavimporttest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian, low byte first. For example, 0x1234 is written as 0x34 then 0x12.
void put16(Bytes& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

// The low 16 bits go first, so the four bytes come out little-endian as RIFF requires.
void put32(Bytes& bytes, std::uint32_t value) {
    put16(bytes, static_cast<std::uint16_t>(value & 0xffff));
    put16(bytes, static_cast<std::uint16_t>(value >> 16));
}

// Byte by byte: inserting the four as a range into an empty vector draws GCC 12's false
// -Wstringop-overflow at -O3.
void putTag(Bytes& bytes, const char* tag) {
    for (int index = 0; index < 4; ++index) bytes.push_back(static_cast<std::uint8_t>(tag[index]));
}

struct Shape {
    std::uint16_t encoding = 1;
    std::uint16_t channels = 1;
    std::uint32_t rate = 48'000;
    std::uint16_t bits = 16;
    std::uint32_t declaredData = 0;  // 0: the samples' own size
    bool formatFirst = true;
    bool extraChunk = false;
};

// The RIFF size is the whole body after the size field, starting with "WAVE". The "fmt " chunk is
// always 16 bytes long.
Bytes wavFile(const Shape& shape, const std::vector<std::int16_t>& samples) {
    Bytes body;
    putTag(body, "WAVE");
    if (shape.extraChunk) {
        putTag(body, "LIST");
        // Declares 3 bytes but writes 4. The fourth is the pad byte that RIFF puts after an
        // odd-sized chunk, so the import must skip it too before it can find "fmt ".
        put32(body, 3);
        body.insert(body.end(), {'a', 'b', 'c', 0});
    }
    Bytes format;
    putTag(format, "fmt ");
    put32(format, 16);
    put16(format, shape.encoding);
    put16(format, shape.channels);
    put32(format, shape.rate);
    // The byte rate always counts two bytes per sample. For stereo that is 48,000 × 2 × 2 =
    // 192,000.
    put32(format, shape.rate * shape.channels * 2);
    // The block alignment uses the shape's bit depth: 2 × 16 / 8 = 4 for stereo.
    put16(format, static_cast<std::uint16_t>(shape.channels * shape.bits / 8));
    put16(format, shape.bits);
    Bytes data;
    putTag(data, "data");
    put32(data, shape.declaredData != 0 ? shape.declaredData
                                        : static_cast<std::uint32_t>(samples.size() * 2));
    // Negative samples are stored in two's complement, so -1 becomes the bytes 0xff 0xff.
    for (const auto sample : samples) put16(data, static_cast<std::uint16_t>(sample));
    if (shape.formatFirst) {
        body.insert(body.end(), format.begin(), format.end());
        body.insert(body.end(), data.begin(), data.end());
    } else {
        body.insert(body.end(), data.begin(), data.end());
        body.insert(body.end(), format.begin(), format.end());
    }
    Bytes file;
    putTag(file, "RIFF");
    put32(file, static_cast<std::uint32_t>(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// Hands the bytes out at most seven at a time, as a slow file would.
WavImport::Read reader(Bytes bytes) {
    return [bytes = std::move(bytes), at = std::size_t{0}](std::span<std::uint8_t> buffer) mutable {
        // Never more than what remains, so `at` cannot pass the end. Once every byte is handed
        // out, each call returns 0.
        const std::size_t count = std::min({buffer.size(), bytes.size() - at, std::size_t{7}});
        if (count > 0) std::memcpy(buffer.data(), bytes.data() + at, count);
        at += count;
        return count;
    };
}

std::vector<std::int16_t> samplesOf(WavImport& wav) {
    std::vector<std::int16_t> samples;
    while (const auto piece = wav.nextPiece())
        for (std::size_t i = 0; i < piece->size(); i += 2)
            samples.push_back(static_cast<std::int16_t>((*piece)[i] | ((*piece)[i + 1] << 8)));
    return samples;
}

TEST(WavImportTest, MonoSamplesPassAsTheyAreAndOtherChunksAreSkipped) {
    const std::vector<std::int16_t> samples = {0, 1, -1, 32'767, -32'768, 1'000};
    // The LIST chunk comes before "fmt ". The extreme values 32,767 and -32,768 must come out
    // unchanged.
    WavImport wav(reader(wavFile(Shape{.extraChunk = true}, samples)));
    EXPECT_EQ(wav.channels(), 1);
    EXPECT_EQ(wav.frameCount(), 6);
    EXPECT_EQ(samplesOf(wav), samples);
}

TEST(WavImportTest, StereoIsMixedDownToTheMeanOfEachFrame) {
    WavImport wav(reader(
        wavFile(Shape{.channels = 2}, {100, 300, 32'767, 32'767, -32'768, -32'768, -3, 0, 5, -5})));
    EXPECT_EQ(wav.frameCount(), 5);
    // Each output is the floor of the pair's mean: (100+300)/2 = 200, and (-3+0)/2 = -1.5 becomes
    // -2. Equal extremes stay at full scale without overflowing.
    EXPECT_EQ(samplesOf(wav), (std::vector<std::int16_t>{200, 32'767, -32'768, -2, 0}));
}

TEST(WavImportTest, LongAudioComesInTenSecondPieces) {
    // 480,003 frames make one full piece of 480,000 frames (960,000 bytes) and a second piece of 3
    // frames (6 bytes), after which `nextPiece` returns none.
    WavImport wav(reader(wavFile(Shape{}, std::vector<std::int16_t>(480'000 + 3, 9))));
    const auto first = wav.nextPiece();
    const auto second = wav.nextPiece();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 960'000U);
    EXPECT_EQ(second->size(), 6U);
    EXPECT_FALSE(wav.nextPiece());
}

TEST(WavImportTest, RefusesWhatIsNotFortyEightKilohertzSixteenBitPcm) {
    using Case = RecordingImportError::Case;
    const std::vector<std::int16_t> some = {1, 2, 3, 4};
    struct Row {
        std::string name;
        Bytes bytes;
        Case expected;
    };
    Bytes notRiff = wavFile(Shape{}, some);
    notRiff[0] = 'X';
    const std::vector<Row> rows = {
        {"not RIFF", notRiff, Case::notAudio},
        {"empty", {}, Case::notAudio},
        {"float", wavFile(Shape{.encoding = 3}, some), Case::notAudio},
        {"44.1 kHz", wavFile(Shape{.rate = 44'100}, some), Case::notAudio},
        {"24-bit", wavFile(Shape{.bits = 24}, some), Case::notAudio},
        {"three channels", wavFile(Shape{.channels = 3}, {1, 2, 3}), Case::notAudio},
        {"data before format", wavFile(Shape{.formatFirst = false}, some), Case::notAudio},
        {"no samples", wavFile(Shape{}, {}), Case::notAudio},
        {"over four hours", wavFile(Shape{.declaredData = 2U * 691'200'001U}, some), Case::tooLong},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            WavImport wav(reader(row.bytes));
            // Reached only when the constructor accepts the file. An exception of any type other
            // than RecordingImportError escapes the loop and fails the test.
            ADD_FAILURE() << "read";
        } catch (const RecordingImportError& error) {
            EXPECT_EQ(error.kind(), row.expected);
        }
    }
}

TEST(WavImportTest, DataEndingBeforeItsDeclaredSizeIsRefusedWhileStreaming) {
    // The header declares 400 bytes (200 frames) but only 3 samples follow. The constructor
    // accepts it, and the shortfall appears only when the first piece is read.
    WavImport wav(reader(wavFile(Shape{.declaredData = 400}, {1, 2, 3})));
    EXPECT_THROW(wav.nextPiece(), RecordingImportError);
    EXPECT_EQ(RecordingImportError::notAudio().refusal(), "import_not_audio");
    EXPECT_EQ(RecordingImportError::tooLong().refusal(), "import_too_long");
}

}  // namespace
}  // namespace kavri::wavimporttest
