#include "backend/models/SpeechPieces.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kavri {
namespace {

constexpr std::int64_t frame = 320;

// PCM whose frame i is a square wave of amplitude amplitudes[i] (its level is exactly that
// amplitude's, as the rms of a square wave is its amplitude).
std::vector<std::uint8_t> pcmOfFrames(const std::vector<int>& amplitudes) {
    std::vector<std::uint8_t> pcm;
    pcm.reserve(amplitudes.size() * frame * 2);
    for (const int amplitude : amplitudes) {
        for (int i = 0; i < frame; ++i) {
            const auto sample = static_cast<std::uint16_t>(
                static_cast<std::int16_t>(i % 2 ? -amplitude : amplitude));
            pcm.push_back(static_cast<std::uint8_t>(sample & 0xFF));
            pcm.push_back(static_cast<std::uint8_t>(sample >> 8));
        }
    }
    return pcm;
}

// Runs of frames: {count, amplitude}.
std::vector<int> frames(std::initializer_list<std::pair<int, int>> runs) {
    std::vector<int> amplitudes;
    for (const auto& [count, amplitude] : runs)
        amplitudes.insert(amplitudes.end(), count, amplitude);
    return amplitudes;
}

TEST(SpeechPiecesTest, FrameLevels) {
    EXPECT_TRUE(SpeechPieces::frameLevels({}).empty());
    const std::vector<std::uint8_t> oneByte = {0x7F};
    EXPECT_TRUE(SpeechPieces::frameLevels(oneByte).empty());
    EXPECT_FALSE(SpeechPieces::holdsSpeech(oneByte));

    const auto square = SpeechPieces::frameLevels(pcmOfFrames({32767}));
    ASSERT_EQ(square.size(), 1u);
    EXPECT_LT(square[0], 0.0);
    EXPECT_GT(square[0], -0.001);

    std::vector<std::uint8_t> samples641(641 * 2 + 1, 0);  // and an odd byte, ignored
    samples641[1280] = 0x00;
    samples641[1281] = 0x40;  // the last sample, alone in the third frame: 16384
    const auto levels = SpeechPieces::frameLevels(samples641);
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0], -100.0);
    EXPECT_NEAR(levels[2], 20 * std::log10(0.5), 1e-12);  // the mean over its one sample

    EXPECT_EQ(SpeechPieces::frameLevels(pcmOfFrames({0, 1}))[1], 20 * std::log10(1.0 / 32768));
}

TEST(SpeechPiecesTest, HoldsSpeechAboveMinus48Decibels) {
    // 20 log10(130 / 32768) is about -48.03 and 131 about -47.97.
    EXPECT_FALSE(SpeechPieces::holdsSpeech(pcmOfFrames(frames({{50, 0}, {20, 130}, {50, 0}}))));
    EXPECT_TRUE(SpeechPieces::holdsSpeech(pcmOfFrames(frames({{50, 0}, {1, 131}, {50, 0}}))));
    EXPECT_TRUE(SpeechPieces::cut(pcmOfFrames(frames({{50, 0}, {20, 130}, {50, 0}}))).empty());
    EXPECT_TRUE(SpeechPieces::cut(pcmOfFrames(frames({{300, 0}}))).empty());
    EXPECT_TRUE(SpeechPieces::cut({}).empty());
}

TEST(SpeechPiecesTest, CutsBurstsRunsAndGroups) {
    struct Case {
        const char* name;
        std::vector<int> amplitudes;
        std::vector<IndexRange> pieces;
    };
    const Case cases[] = {
        {"a burst of 7 frames is dropped", frames({{100, 0}, {7, 9000}, {193, 0}}), {}},
        {"a burst of 8 frames is padded on both sides",
         frames({{100, 0}, {8, 9000}, {192, 0}}),
         {{100 * frame - 3200, 108 * frame + 3200}}},
        {"24 silent frames are bridged",
         frames({{100, 0}, {5, 9000}, {24, 0}, {5, 9000}, {166, 0}}),
         {{100 * frame - 3200, 134 * frame + 3200}}},
        {"25 silent frames part two short runs, both dropped",
         frames({{100, 0}, {5, 9000}, {25, 0}, {5, 9000}, {165, 0}}),
         {}},
        {"two runs within 1,400 frames form one group",
         frames({{100, 0}, {10, 9000}, {200, 0}, {10, 9000}, {180, 0}}),
         {{100 * frame - 3200, 320 * frame + 3200}}},
        {"speech from 0 to 10 s and 25 to 35 s gives two groups",
         frames({{500, 9000}, {750, 0}, {500, 9000}, {250, 0}}),
         {{0, 500 * frame + 3200}, {1250 * frame - 3200, 1750 * frame + 3200}}},
        {"speech to the very end keeps the end",
         frames({{100, 0}, {50, 9000}}),
         {{100 * frame - 3200, 150 * frame}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SpeechPieces::cut(pcmOfFrames(c.amplitudes)), c.pieces) << c.name;
}

TEST(SpeechPiecesTest, SplitsLongSpeechAtTheQuietestFrame) {
    // 60 s of speech after 1 s of silence, with quiet frames at 700 and 800 (equal: the later
    // wins) and at 1900; frames before 150 are too early for a cut.
    auto amplitudes = frames({{50, 0}, {3000, 9000}, {50, 0}});
    amplitudes[60] = 100;
    amplitudes[700] = 3000;
    amplitudes[800] = 3000;
    amplitudes[1900] = 2000;
    const auto pieces = SpeechPieces::cut(pcmOfFrames(amplitudes));
    const std::vector<IndexRange> expected = {
        {50 * frame - 3200, 800 * frame},  // padded before only
        {800 * frame, 1900 * frame},       // not padded inside the group
        {1900 * frame, 3050 * frame + 3200},
    };
    EXPECT_EQ(pieces, expected);
}

TEST(SpeechPiecesTest, PiecesStayShortOrderedAndApart) {
    // Uneven speech over three minutes: every piece is at most 28 s plus padding, ascending,
    // not overlapping and not empty.
    std::vector<int> amplitudes;
    for (int i = 0; i < 9000; ++i)
        amplitudes.push_back((i / 700) % 3 == 2 ? 0 : 4000 + (i * 7919) % 6000);
    const auto pieces = SpeechPieces::cut(pcmOfFrames(amplitudes));
    ASSERT_FALSE(pieces.empty());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_LT(pieces[i].start, pieces[i].end);
        EXPECT_LE(pieces[i].length(), 1400 * frame + 2 * 3200);
        if (i > 0) {
            EXPECT_LE(pieces[i - 1].end, pieces[i].start);
        }
    }
}

}  // namespace
}  // namespace kavri
