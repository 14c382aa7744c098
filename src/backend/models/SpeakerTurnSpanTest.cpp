/*
 * Tests SpeakerTurnSpan's range checks, JSON form and equality, and numbered(), which turns
 * labelled raw turns into spans with small speaker numbers. Each bad input is expected to throw
 * PrivateBetaOperationError.
 */
#include "backend/models/SpeakerTurnSpan.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "platform/json/JsonWriter.hpp"

namespace kavri {
namespace {

TEST(SpeakerTurnSpanTest, ChecksTimesSpeakerAndConfidence) {
    struct Case {
        std::int64_t start, end, speaker;
        std::optional<std::int64_t> confidence;
        bool valid;
    };
    // The cases sit on the edges. Speakers 0 to 63 pass and 64 or -1 fail. Confidence passes from
    // -1000 to 1000 and fails one step beyond. A negative start fails, and the end must be later
    // than the start, so 5 to 5 and 6 to 5 fail.
    const Case cases[] = {
        {0, 1, 0, std::nullopt, true},   {0, 1, 63, std::nullopt, true},
        {0, 1, 64, std::nullopt, false}, {0, 1, -1, std::nullopt, false},
        {0, 1, 0, -1000, true},          {0, 1, 0, 1000, true},
        {0, 1, 0, 1001, false},          {0, 1, 0, -1001, false},
        {-1, 1, 0, std::nullopt, false}, {5, 5, 0, std::nullopt, false},
        {6, 5, 0, std::nullopt, false},
    };
    for (const auto& c : cases) {
        if (c.valid) {
            EXPECT_NO_THROW(SpeakerTurnSpan(c.start, c.end, c.speaker, c.confidence));
        } else {
            EXPECT_THROW(SpeakerTurnSpan(c.start, c.end, c.speaker, c.confidence),
                         PrivateBetaOperationError)
                << c.start << " " << c.end << " " << c.speaker;
        }
    }
}

TEST(SpeakerTurnSpanTest, LeavesAnAbsentConfidenceOut) {
    // An absent confidence leaves its key out of the JSON. A present one, even a negative one, is
    // written as confidenceThousandths.
    EXPECT_EQ(JsonWriter::platformStyle(SpeakerTurnSpan(0, 900, 2, std::nullopt).json()),
              R"({"endMilliseconds":900,"speaker":2,"startMilliseconds":0})");
    EXPECT_EQ(
        JsonWriter::platformStyle(SpeakerTurnSpan(0, 900, 2, -250).json()),
        R"({"confidenceThousandths":-250,"endMilliseconds":900,"speaker":2,"startMilliseconds":0})");
    EXPECT_EQ(SpeakerTurnSpan(0, 9, 1, std::nullopt), SpeakerTurnSpan(0, 9, 1, std::nullopt));
    // Equality counts whether a confidence is present, so no confidence differs from a confidence
    // of 0.
    EXPECT_NE(SpeakerTurnSpan(0, 9, 1, std::nullopt), SpeakerTurnSpan(0, 9, 1, 0));
}

TEST(SpeakerTurnSpanTest, NumbersLabelsInOrderOfFirstAppearance) {
    using Raw = SpeakerTurnSpan::RawTurn<std::string>;
    const auto turns = SpeakerTurnSpan::numbered(std::vector<Raw>{{10, 20, "B", std::nullopt},
                                                                  {0, 10, "A", 500},
                                                                  {20, 30, "B", std::nullopt},
                                                                  {10, 15, "C", std::nullopt}});
    // The output is in start order, and labels are numbered in that order. A starts at 0 and
    // becomes 0, B becomes 1 and C becomes 2, though B comes first in the input. Both B turns
    // share 1.
    const std::vector<SpeakerTurnSpan> expected = {{0, 10, 0, 500},
                                                   {10, 20, 1, std::nullopt},
                                                   {10, 15, 2, std::nullopt},
                                                   {20, 30, 1, std::nullopt}};
    EXPECT_EQ(turns, expected);
}

TEST(SpeakerTurnSpanTest, NumberingRefusesTheWholeListOnAnyBadTurn) {
    using Raw = SpeakerTurnSpan::RawTurn<int>;
    std::vector<Raw> many;
    for (int label = 0; label < 64; ++label)
        many.push_back({label, label + 1, label * 7, std::nullopt});
    // Labels 0, 7 … 441 take numbers 0 to 63, the whole range. The next distinct label would need
    // 64, so the whole call throws.
    EXPECT_EQ(SpeakerTurnSpan::numbered(many).back().speaker(), 63);
    many.push_back({100, 101, 1000, std::nullopt});
    EXPECT_THROW(SpeakerTurnSpan::numbered(many), PrivateBetaOperationError);

    // Each list holds one bad turn: a negative start, an empty 20-to-20 turn, or a confidence of
    // 1001. numbered() throws rather than returning the good turns.
    const std::vector<std::vector<Raw>> refused = {
        {{0, 10, 1, std::nullopt}, {-5, 10, 2, std::nullopt}},
        {{0, 10, 1, std::nullopt}, {20, 20, 1, std::nullopt}},
        {{0, 10, 1, 1001}},
    };
    for (const auto& list : refused)
        EXPECT_THROW(SpeakerTurnSpan::numbered(list), PrivateBetaOperationError);
    EXPECT_TRUE(SpeakerTurnSpan::numbered(std::vector<Raw>{}).empty());
}

}  // namespace
}  // namespace kavri
