/*
 * Tests window placement, the refusal of bad spans, the early unanimous answer, the vote, error
 * pass-through, frame levels, speech spans and identification over PCM. ScriptedHearing answers
 * one prepared list per call and records the ranges it was asked for, so tests check both the
 * result and how many times hear ran. hearingInTimeOrder instead answers each window by its place
 * in time among all nine, so vote cases can be written in time order whatever order the calls come
 * in.
 */
#include "rules/language/LanguageSample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "rules/KavriRulesError.hpp"

namespace kavri {
namespace {

using Readings = std::vector<std::optional<std::string>>;
constexpr std::int64_t window = LanguageSample::windowSamples;

// A hear callback that answers from a script, one list per call, and records every call.
struct ScriptedHearing {
    std::vector<Readings> script;
    std::vector<std::vector<IndexRange>> calls;

    // A call past the end of the script is answered with no readings, which identify pairs with no
    // windows.
    LanguageSample::Hear hear() {
        return [this](const std::vector<IndexRange>& ranges) {
            calls.push_back(ranges);
            return calls.size() <= script.size() ? script[calls.size() - 1] : Readings{};
        };
    }
};

// For a long recording (nine distinct window starts), a hear callback that answers by the
// window's place in time among all nine: codes[k] for the k-th window in time order.
LanguageSample::Hear hearingInTimeOrder(std::int64_t sampleCount, const Readings& codes) {
    // The start of every window of a nine-window recording, sorted so that a start's index is its
    // place in time. For 9 windows the nine starts are distinct.
    auto starts = LanguageSample::windows(sampleCount, std::nullopt);
    for (const auto& range : LanguageSample::moreWindows(sampleCount, std::nullopt))
        starts.push_back(range);
    std::vector<std::int64_t> ordered;
    for (const auto& range : starts) ordered.push_back(range.start);
    std::sort(ordered.begin(), ordered.end());
    return [ordered, codes](const std::vector<IndexRange>& ranges) {
        Readings readings;
        for (const auto& range : ranges) {
            const auto place =
                std::find(ordered.begin(), ordered.end(), range.start) - ordered.begin();
            readings.push_back(codes[static_cast<std::size_t>(place)]);
        }
        return readings;
    };
}

TEST(LanguageSampleTest, WindowsFollowTheSpan) {
    struct Case {
        const char* name;
        std::int64_t sampleCount;
        std::optional<IndexRange> speech;
        std::vector<IndexRange> first;
        std::size_t further;
    };
    // The expected windows follow the quarter-point rule. One sample more than a window gives a
    // step of 120000, and the raw starts -120000, 0 and 120000 clamp to 0, 0 and 1. Speech two
    // windows long gives a step of half a window. A span of at most one window is heard whole.
    const Case cases[] = {
        {"empty recording", 0, std::nullopt, {{0, 0}}, 0},
        {"exactly one window", window, std::nullopt, {{0, window}}, 0},
        {"short speech in a long recording",
         10 * window,
         IndexRange{1000, 2000},
         {{1000, 2000}},
         0},
        {"one sample more",
         window + 1,
         std::nullopt,
         {{0, window}, {0, window}, {1, window + 1}},
         6},
        {"quarter points",
         8 * window,
         std::nullopt,
         {{2 * window - window / 2, 2 * window + window / 2},
          {4 * window - window / 2, 4 * window + window / 2},
          {6 * window - window / 2, 6 * window + window / 2}},
         6},
        {"speech near the start",
         100 * window,
         IndexRange{100, 100 + 2 * window},
         {{100, 100 + window},
          {100 + window / 2, 100 + 3 * window / 2},
          {100 + window, 100 + 2 * window}},
         6},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LanguageSample::windows(c.sampleCount, c.speech), c.first) << c.name;
        const auto more = LanguageSample::moreWindows(c.sampleCount, c.speech);
        EXPECT_EQ(more.size(), c.further) << c.name;
        const auto span = c.speech.value_or(IndexRange{0, c.sampleCount});
        // Further windows are checked here only for length and for staying inside the span; their
        // exact starts are checked below.
        for (const auto& range : more) {
            EXPECT_EQ(range.length(), window);
            EXPECT_GE(range.start, span.start);
            EXPECT_LE(range.end, span.end);
        }
    }
    // Over 7 windows each seventh is one whole window, so the first further window starts at half
    // a window and the last at 6 windows minus half a window.
    const auto sevenths = LanguageSample::moreWindows(7 * window, std::nullopt);
    EXPECT_EQ(sevenths.front(), (IndexRange{window / 2, 3 * window / 2}));
    EXPECT_EQ(sevenths.back(), (IndexRange{6 * window - window / 2, 6 * window + window / 2}));
}

TEST(LanguageSampleTest, RefusesSpansOutsideTheRecording) {
    // The four cases are a negative count, an end past the count, a start after the end, and a
    // negative start.
    EXPECT_THROW(LanguageSample::windows(-1, std::nullopt), KavriRulesError);
    EXPECT_THROW(LanguageSample::windows(100, IndexRange{50, 101}), KavriRulesError);
    EXPECT_THROW(LanguageSample::windows(100, IndexRange{60, 50}), KavriRulesError);
    EXPECT_THROW(LanguageSample::moreWindows(100, IndexRange{-1, 50}), KavriRulesError);
}

TEST(LanguageSampleTest, FirstWindowsDecideWhenUnanimousAndDeclared) {
    struct Case {
        const char* name;
        std::int64_t sampleCount;
        std::vector<Readings> script;
        LanguageReading reading;
        std::size_t calls;
    };
    const std::vector<std::string> declared = {"da", "en"};
    // Over 8 windows, the quarter starts fall at 1.5, 3.5 and 5.5 windows and the seventh starts
    // at about 0.64, 1.79, 2.93, 4.07, 5.21 and 6.36 windows. So in time order the first further
    // reading comes first, then the quarter readings fall second, fifth and eighth. In the
    // undeclared case only "da" is declared, so it wins alone, while every "sv" still appears in
    // the codes.
    const Case cases[] = {
        {"short and declared", window, {{"da"}}, {"da", {"da"}}, 1},
        {"short and absent", window, {{std::nullopt}}, {std::nullopt, {}}, 1},
        {"short and undeclared", window, {{"sv"}}, {std::nullopt, {"sv"}}, 1},
        {"unanimous", 8 * window, {{"en", "en", "en"}}, {"en", {"en", "en", "en"}}, 1},
        {"unanimous but undeclared: the vote ignores it",
         8 * window,
         {{"sv", "sv", "sv"}, {"da", "sv", "sv", "sv", "sv", "sv"}},
         {"da", {"da", "sv", "sv", "sv", "sv", "sv", "sv", "sv", "sv"}},
         2},  // the first seventh comes first
        {"not unanimous: six more are heard",
         8 * window,
         {{"da", "da", "en"}, {"en", "en", "en", "en", "en", "en"}},
         {"en", {"en", "da", "en", "en", "da", "en", "en", "en", "en"}},
         2},
        {"one absent reading",
         8 * window,
         {{"en", std::nullopt, "en"}, {}},
         {"en", {"en", "en"}},
         2},
        {"too few readings", 8 * window, {{"en", "en"}, {}}, {"en", {"en", "en"}}, 2},
    };
    for (const auto& c : cases) {
        ScriptedHearing hearing{c.script, {}};
        EXPECT_EQ(LanguageSample::identify(c.sampleCount, std::nullopt, declared, hearing.hear()),
                  c.reading)
            << c.name;
        EXPECT_EQ(hearing.calls.size(), c.calls) << c.name;
    }
}

TEST(LanguageSampleTest, VotesByMajorityElseTheMiddleReading) {
    struct Case {
        const char* name;
        // The nine readings in time order, as hearingInTimeOrder maps them to windows.
        Readings inTimeOrder;  // nine windows
        std::optional<std::string> language;
    };
    const std::vector<std::string> declared = {"da", "en", "de"};
    const std::optional<std::string> none;
    // With four "da", four "en" and one "de" there is no majority, so index 4 of the nine kept
    // codes wins, which is "de". "en, da, da, en" keeps four codes with no majority, and index 2
    // gives "da".
    const Case cases[] = {
        {"strict majority", {"da", "en", "da", "en", "da", "en", "da", "da", "en"}, "da"},
        {"four, four and one: the fifth wins",
         {"da", "en", "da", "en", "de", "da", "en", "da", "en"},
         "de"},
        {"two kept: the second wins", {"da", "sv", none, none, none, "en", none, "sv", none}, "en"},
        {"half is no majority", {"en", "da", "da", "en", none, none, none, none, none}, "da"},
        {"nothing declared", {"sv", "fi", none, none, none, none, none, none, none}, none},
    };
    for (const auto& c : cases) {
        const auto reading = LanguageSample::identify(
            9 * window, std::nullopt, declared, hearingInTimeOrder(9 * window, c.inTimeOrder));
        EXPECT_EQ(reading.language, c.language) << c.name;
        std::vector<std::string> heard;
        for (const auto& code : c.inTimeOrder) {
            if (code) heard.push_back(*code);
        }
        // The codes hold every present reading, undeclared "sv" and "fi" included, in time order.
        EXPECT_EQ(reading.codes, heard) << c.name;
    }
}

TEST(LanguageSampleTest, HearErrorsPassThrough) {
    // The first call throws, so identify never reaches the vote.
    const LanguageSample::Hear deaf = [](const std::vector<IndexRange>&) -> Readings {
        throw std::runtime_error("identifier failed");
    };
    EXPECT_THROW(LanguageSample::identify(window, std::nullopt, {"da"}, deaf), std::runtime_error);
}

TEST(LanguageSampleTest, FrameLevels) {
    EXPECT_TRUE(LanguageSample::frameLevels(0, [](std::int64_t) { return 1.0; }).empty());
    EXPECT_TRUE(LanguageSample::frameLevels(-5, [](std::int64_t) { return 1.0; }).empty());
    EXPECT_EQ(LanguageSample::frameLevels(320, [](std::int64_t) { return 0.0; }),
              std::vector<double>{-100.0});
    EXPECT_EQ(LanguageSample::frameLevels(320, [](std::int64_t) { return 1.0; }),
              std::vector<double>{0.0});
    // 1e-7 is -140 dB, which is clamped to -100.
    EXPECT_EQ(LanguageSample::frameLevels(320, [](std::int64_t) { return 1e-7; }),
              std::vector<double>{-100.0});
    const auto levels =
        LanguageSample::frameLevels(641, [](std::int64_t i) { return i == 640 ? 0.5 : 0.0; });
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_NEAR(levels[2], 20 * std::log10(0.5), 1e-12);
}

// 16-bit PCM of given sample values.
std::vector<std::uint8_t> pcmOf(const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> pcm;
    for (const auto sample : samples) {
        // The low byte comes first, matching the little-endian PCM that frameLevels(pcm) reads.
        pcm.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) & 0xFF));
        pcm.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) >> 8));
    }
    return pcm;
}

TEST(LanguageSampleTest, PcmLevelsEqualTheScaledSampleLevels) {
    std::vector<std::int16_t> samples;
    // The multiplier spreads the values over the whole 16-bit range, both extremes included.
    for (int i = 0; i < 5000; ++i)
        samples.push_back(static_cast<std::int16_t>((i * 7919) % 65536 - 32768));
    auto pcm = pcmOf(samples);
    pcm.push_back(0x55);  // an odd last byte is ignored
    const auto fromSamples = LanguageSample::frameLevels(
        5000, [&](std::int64_t i) { return samples[static_cast<std::size_t>(i)] / 32768.0; });
    // Exact equality relies on the power-of-two scaling being exact in double.
    EXPECT_EQ(LanguageSample::frameLevels(pcm), fromSamples);
}

TEST(LanguageSampleTest, SpeechSpanRunsFromTheFirstToTheLastLoudFrame) {
    // -48 dB lies exactly on the floor, so it is not speech.
    EXPECT_EQ(LanguageSample::speechSpan(std::vector<double>{-100, -48, -100}, 960), std::nullopt);
    EXPECT_EQ(LanguageSample::speechSpan(std::vector<double>{-100, -47, -60, -20, -100}, 1500),
              (IndexRange{320, 1280}));
    EXPECT_EQ(LanguageSample::speechSpan(std::vector<double>{-100, -20}, 400),
              (IndexRange{320, 400}));
    EXPECT_EQ(LanguageSample::speechSpan(std::vector<double>{}, 0), std::nullopt);
}

TEST(LanguageSampleTest, SpeechSpanByBlocksMatchesTheWholeRecording) {
    const std::int64_t count = 2 * window + 1000;
    // Samples 500001 to 900122 are loud, so frames 1562 to 2812 are loud, which is samples 499840
    // to 900160.
    const auto sample = [](std::int64_t i) { return i > 500'000 && i < 900'123 ? 0.25 : 0.0; };
    std::vector<IndexRange> reads;
    const auto span = LanguageSample::speechSpan(count, [&](std::int64_t start, std::int64_t end) {
        reads.push_back({start, end});
        std::vector<double> block;
        for (std::int64_t i = start; i < end; ++i) block.push_back(sample(i));
        return block;
    });
    EXPECT_EQ(span, LanguageSample::speechSpan(LanguageSample::frameLevels(count, sample), count));
    EXPECT_EQ(span, (IndexRange{499'840, 900'160}));
    // Two full windows and a final block of 1000 samples.
    EXPECT_EQ(reads,
              (std::vector<IndexRange>{{0, window}, {window, 2 * window}, {2 * window, count}}));

    // A zero count returns before the reader, which would throw, is ever called.
    EXPECT_EQ(LanguageSample::speechSpan(0,
                                         [](std::int64_t, std::int64_t) -> std::vector<double> {
                                             throw std::logic_error("never read");
                                         }),
              std::nullopt);
    EXPECT_THROW(LanguageSample::speechSpan(count,
                                            [](std::int64_t, std::int64_t) -> std::vector<double> {
                                                throw std::runtime_error("unreadable");
                                            }),
                 std::runtime_error);
    // Blocks of three values never match the length asked for, so the first block is refused.
    EXPECT_THROW(LanguageSample::speechSpan(
                     count, [](std::int64_t, std::int64_t) { return std::vector<double>(3); }),
                 KavriRulesError);
}

TEST(LanguageSampleTest, PcmIdentificationHearsByteRangesOfTheSpeech) {
    // 2 s of silence, 1 s of a tone, 2 s of silence.
    std::vector<std::int16_t> samples(80'000, 0);
    // The tone spans samples 32000 to 48000, which is frames 100 to 149. At about -12 dB it is
    // well above the floor, and 16000 samples fit in one window, so hear is called once.
    for (int i = 32'000; i < 48'000; ++i)
        samples[static_cast<std::size_t>(i)] = i % 2 ? 8000 : -8000;
    ScriptedHearing hearing{{{"en"}}, {}};
    const auto reading = LanguageSample::identify(pcmOf(samples), {"da", "en"}, hearing.hear());
    EXPECT_EQ(reading, (LanguageReading{"en", {"en"}}));
    ASSERT_EQ(hearing.calls.size(), 1u);
    EXPECT_EQ(hearing.calls[0], (std::vector<IndexRange>{{64'000, 96'000}}));

    ScriptedHearing silent{{{std::nullopt}}, {}};
    // Empty PCM has no levels and so no speech span, which leaves the empty span {0, 0} to be
    // heard once. The absent reading gives an empty result.
    EXPECT_EQ(LanguageSample::identify(std::vector<std::uint8_t>{}, {"da"}, silent.hear()),
              (LanguageReading{}));
    EXPECT_EQ(silent.calls[0], (std::vector<IndexRange>{{0, 0}}));
}

}  // namespace
}  // namespace kavri
