/*
 * Checks WhisperCppResults against small hand-written whisper-cli results. It covers the size
 * limits and byte repair of readResultBytes, the inverse mapping of tokenBytes, and the text and
 * language answers and refusals of parseResultObject. It also covers the rejoining and time
 * reading of alignedWordsOf, and the timing, clipping, merging and fallback rules of alignedLines.
 * Most tests are tables of cases run in a loop, with the case name or input streamed into each
 * failure message.
 */
#include "inference/engines/WhisperCppResults.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri {
namespace {

using testing::ScratchFolder;
using testing::thrownCase;
using Unreadable = WhisperOutputUnreadable::Case;
using Words = std::vector<WhisperCppResults::AlignedWord>;
using Line = WhisperCppResults::AlignedLine;

// A result of one segment holding the tokens, written as JSON text.
std::string whisperResultText(const std::string& tokens, const std::string& language = "en",
                              const std::string& text = " Hello") {
    // The tokens text is spliced in unescaped, so callers pass comma-separated JSON objects. The
    // segment text defaults to " Hello" so that parseResultObject sees text.
    return R"({"result":{"language":")" + language + R"("},"transcription":[{"text":")" + text +
           R"(","tokens":[)" + tokens + "]}]}";
}

// The WhisperOutputUnreadable case that readResultBytes throws for the bytes, as reported by
// thrownCase.
std::optional<Unreadable> unreadableCase(std::string_view bytes) {
    return thrownCase<WhisperOutputUnreadable>([&] { WhisperCppResults::readResultBytes(bytes); });
}

TEST(WhisperCppResultsTest, ResultSizeBounds) {
    ScratchFolder folder;
    // Writes in binary mode so the file size is exactly the length of the bytes.
    const auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(folder / name, std::ios::binary) << bytes;
        return folder / name;
    };
    // A file of exactly the limit is read and parsed (and refused only as JSON, which fails at
    // its first byte and so keeps the test quick).
    std::string full(WhisperCppResults::largestResult, 'a');
    EXPECT_EQ(thrownCase<WhisperOutputUnreadable>(
                  [&] { WhisperCppResults::readResult(write("full", full)); }),
              Unreadable::invalidJSON);
    // One byte over the limit fails the size check before any parsing.
    EXPECT_EQ(thrownCase<WhisperOutputUnreadable>(
                  [&] { WhisperCppResults::readResult(write("over", full + " ")); }),
              Unreadable::invalidSize);
    // An empty file is refused for its size too, not as JSON.
    EXPECT_EQ(thrownCase<WhisperOutputUnreadable>(
                  [&] { WhisperCppResults::readResult(write("empty", "")); }),
              Unreadable::invalidSize);
    // The description is the case's message text.
    EXPECT_STREQ(WhisperOutputUnreadable(Unreadable::invalidSize).what(),
                 "whisper.cpp output is empty or exceeds the result size limit");
}

TEST(WhisperCppResultsTest, RepairBeforeParsing) {
    struct Case {
        std::string bytes;
        std::optional<std::string> value;  // the "a" text; none: invalidJSON
    };
    // Inputs are raw bytes after C++ escapes, so \x01 is a real control byte in the text, not a
    // JSON escape. The NUL case needs an explicit length of 8 to keep its NUL.
    const Case cases[] = {
        {R"({"a":"plain"})", "plain"},
        // Raw control bytes inside strings are escaped; after an escaped quote too.
        {"{\"a\":\"x\x01\ty\nz\x1f\"}", "x\x01\ty\nz\x1f"},
        {"{\"a\":\"q\\\"\x02\"}", "q\"\x02"},
        {"{\"a\":\"back\\\\\"}", "back\\"},
        // Outside strings a control byte stays and refuses the text; so does a NUL inside one.
        {"{\x01\"a\":\"x\"}", std::nullopt},
        {std::string("{\"a\":\"\0\"}", 8), std::nullopt},
        // Ill-formed UTF-8 is carried in private characters.
        {"{\"a\":\"caf\xC3\"}", "caf\U0010FFC3"},
        {"{\"a\":\"\xE2\x82\x41\"}", "\U0010FFE2\U0010FF82A"},
        {"{\"a\":\"\xC3\xA9\"}", "\xC3\xA9"},
        {"[1,2]", std::nullopt},
        {"\"text\"", std::nullopt},
        {"not json", std::nullopt},
        {"{\"a\":", std::nullopt},
    };
    // An expected value means readResultBytes must parse the bytes and give that "a" string; none
    // means it must throw invalidJSON.
    for (const auto& c : cases) {
        if (c.value) {
            EXPECT_EQ(WhisperCppResults::readResultBytes(c.bytes).at("a").get<std::string>(),
                      *c.value)
                << c.bytes;
        } else {
            EXPECT_EQ(unreadableCase(c.bytes), Unreadable::invalidJSON) << c.bytes;
        }
    }
    // tokenBytes maps the carriers back: U+10FFC3 and U+10FFA9 become the two bytes of é, a real é
    // passes through, and U+10FF00 gives a NUL, hence the explicit length 6.
    EXPECT_EQ(WhisperCppResults::tokenBytes("a\U0010FFC3\U0010FFA9\xC3\xA9\U0010FF00"),
              std::string("a\xC3\xA9\xC3\xA9\0", 6));
}

TEST(WhisperCppResultsTest, ParseResultTable) {
    using Operation = PrivateBetaOperationError::Case;
    // Each case names one outcome: an answer, a PrivateBetaOperationError case, or, when both are
    // absent, a CompanionBackendError.
    struct Case {
        std::string name;
        std::string json;
        std::string requested;
        std::optional<std::pair<bool, std::string>> answer;
        std::optional<Operation> operationError = std::nullopt;
        bool notTranscribed = false;
    };
    // A segment whose text is only spaces and a JSON newline escape counts as blank.
    const std::string blank = R"({"text":"  \n"})";
    const Case cases[] = {
        {"text in the asked language", whisperResultText(""), "en",
         std::pair(true, std::string("en"))},
        {"text, auto", whisperResultText(""), "auto", std::pair(true, std::string("en"))},
        {"text in another language", whisperResultText(""), "da", std::nullopt,
         Operation::invalidValue},
        {"auto, language not transcribed", whisperResultText("", "fr"), "auto", std::nullopt,
         std::nullopt, true},
        {"auto, all blank, no check",
         R"({"result":{"language":"fr"},"transcription":[)" + blank + "]}", "auto",
         std::pair(false, std::string("fr"))},
        {"code, all blank, no check",
         R"({"result":{"language":"fr"},"transcription":[)" + blank + "]}", "da",
         std::pair(false, std::string("fr"))},
        {"empty transcription", R"({"result":{"language":"en"},"transcription":[]})", "en",
         std::pair(false, std::string("en"))},
        {"segment without text before the text",
         R"({"result":{"language":"en"},"transcription":[{"tokens":[]},{"text":"x"}]})", "en",
         std::nullopt, Operation::invalidValue},
        {"segment without text after the text",
         R"({"result":{"language":"en"},"transcription":[{"text":"x"},{"tokens":[]}]})", "en",
         std::pair(true, std::string("en"))},
        {"empty segment", R"({"result":{"language":"en"},"transcription":[{}]})", "en",
         std::nullopt, Operation::invalidValue},
        {"segment not an object",
         R"({"result":{"language":"en"},"transcription":[{"text":"x"},1]})", "en", std::nullopt,
         Operation::invalidValue},
        {"no result", R"({"transcription":[]})", "en", std::nullopt, Operation::invalidValue},
        {"language not text", R"({"result":{"language":1},"transcription":[]})", "en", std::nullopt,
         Operation::invalidValue},
        {"transcription not an array", R"({"result":{"language":"en"},"transcription":{}})", "en",
         std::nullopt, Operation::invalidValue},
    };
    // Every input goes through readResultBytes first, so each case also passes the repair and the
    // object check.
    for (const auto& c : cases) {
        const Json result = WhisperCppResults::readResultBytes(c.json);
        if (c.answer) {
            EXPECT_EQ(WhisperCppResults::parseResultObject(result, c.requested), *c.answer)
                << c.name;
        } else if (c.operationError) {
            EXPECT_EQ(thrownCase<PrivateBetaOperationError>(
                          [&] { WhisperCppResults::parseResultObject(result, c.requested); }),
                      c.operationError)
                << c.name;
        } else {
            // Neither an answer nor an operation error: the "auto" case whose language is not
            // transcribed.
            EXPECT_THROW(WhisperCppResults::parseResultObject(result, c.requested),
                         CompanionBackendError)
                << c.name;
        }
    }
}

TEST(WhisperCppResultsTest, TooManySegmentsRefused) {
    // Builds a result of count segments, all with empty text, so parseResultObject scans every one
    // and answers false.
    const auto with = [](std::size_t count) {
        Json result = {{"result", {{"language", "en"}}}, {"transcription", Json::array()}};
        for (std::size_t index = 0; index < count; ++index) {
            result["transcription"].push_back({{"text", ""}});
        }
        return result;
    };
    // Exactly mostSegments is accepted; one more is refused before any text is read.
    EXPECT_EQ(WhisperCppResults::parseResultObject(with(WhisperCppResults::mostSegments), "en"),
              std::pair(false, std::string("en")));
    EXPECT_EQ(thrownCase<PrivateBetaOperationError>([&] {
                  WhisperCppResults::parseResultObject(with(WhisperCppResults::mostSegments + 1),
                                                       "en");
              }),
              PrivateBetaOperationError::Case::invalidValue);
}

TEST(WhisperCppResultsTest, AlignedWordsTable) {
    // A case gives either the expected words or the WhisperOutputUnreadable case that must be
    // thrown.
    struct Case {
        std::string name;
        std::string tokens;
        std::optional<Words> words;  // none: the error below
        std::optional<Unreadable> unreadable = std::nullopt;
    };
    // In the first case, " caf" is whole, and the 0xC3 and 0xA9 carriers rejoin as é with time 9;
    // time 11 is dropped. In the second, -3, "7", 1e300, 2^64-1 and an absent time give no time,
    // 12.7 gives 12, and both special tokens leave no word.
    const Case cases[] = {
        {"split accented letter",
         R"({"text":" caf","t_dtw":5},{"text":"\u{10FFC3}","t_dtw":9},{"text":"\u{10FFA9}","t_dtw":11})",
         Words{{" caf", 5}, {"\xC3\xA9", 9}}},
        {"special tokens skipped, odd times",
         R"({"text":"[_BEG_]","t_dtw":1},{"text":"<|en|>"},{"text":" a","t_dtw":-3},)"
         R"({"text":" b","t_dtw":"7"},{"text":" c","t_dtw":12.7},{"text":" d","t_dtw":1e300},)"
         R"({"text":" e","t_dtw":18446744073709551615},{"text":" f"})",
         Words{{" a", std::nullopt},
               {" b", std::nullopt},
               {" c", 12},
               {" d", std::nullopt},
               {" e", std::nullopt},
               {" f", std::nullopt}}},
        {"incomplete at the end", R"({"text":" x"},{"text":"\u{10FFC3}"})", std::nullopt,
         Unreadable::incompleteCharacter},
        {"needs five tokens",
         R"({"text":"\u{10FFF0}"},{"text":"a"},{"text":"b"},{"text":"c"},{"text":"d"})",
         std::nullopt, Unreadable::incompleteCharacter},
    };
    for (const auto& c : cases) {
        // JSON has no \u{...} escape: write the private characters as UTF-8.
        std::string tokens = c.tokens;
        for (std::size_t at; (at = tokens.find("\\u{")) != std::string::npos;) {
            const auto close = tokens.find('}', at);
            std::string utf;
            const char32_t scalar = std::stoul(tokens.substr(at + 3, close - at - 3), nullptr, 16);
            utf += static_cast<char>(0xF0 | (scalar >> 18));
            utf += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
            utf += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
            utf += static_cast<char>(0x80 | (scalar & 0x3F));
            tokens.replace(at, close - at + 1, utf);
        }
        // The substituted characters are valid UTF-8, so readResultBytes passes them through, and
        // tokenBytes inside alignedWordsOf turns them back into raw bytes.
        const Json result = WhisperCppResults::readResultBytes(whisperResultText(tokens));
        if (c.words) {
            EXPECT_EQ(WhisperCppResults::alignedWordsOf(result), *c.words) << c.name;
        } else {
            EXPECT_EQ(thrownCase<WhisperOutputUnreadable>(
                          [&] { WhisperCppResults::alignedWordsOf(result); }),
                      c.unreadable)
                << c.name;
        }
    }
}

// Each result lacks something alignedWordsOf needs: a tokens array, a non-empty token object, a
// string token text, an object token, or the transcription itself.
TEST(WhisperCppResultsTest, AlignedWordsRefusesMalformedTokens) {
    const std::string results[] = {
        R"({"result":{"language":"en"},"transcription":[{"text":"x"}]})",
        R"({"result":{"language":"en"},"transcription":[{}]})",
        R"({"result":{"language":"en"},"transcription":[{"tokens":[{}]}]})",
        R"({"result":{"language":"en"},"transcription":[{"tokens":[{"text":1}]}]})",
        R"({"result":{"language":"en"},"transcription":[{"tokens":[1]}]})",
        R"({"result":{"language":"en"}})",
    };
    for (const auto& text : results) {
        EXPECT_EQ(thrownCase<PrivateBetaOperationError>([&] {
                      WhisperCppResults::alignedWordsOf(WhisperCppResults::readResultBytes(text));
                  }),
                  PrivateBetaOperationError::Case::invalidValue)
            << text;
    }
    // An empty transcription gives no words even without the result header, since alignedWordsOf
    // never reads the language.
    EXPECT_TRUE(WhisperCppResults::alignedWordsOf(
                    WhisperCppResults::readResultBytes(R"({"transcription":[]})"))
                    .empty());
}

TEST(WhisperCppResultsTest, AlignedLinesTable) {
    // largest / 10 centiseconds passes centisecondsOf's range but not pieceTime's headroom, so
    // that case falls back.
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::string name;
        Words words;
        WhisperCppResults::PieceRange piece;
        std::vector<Line> lines;
    };
    // Word times are centiseconds from the piece start; expected times are milliseconds on the
    // recording's line. For example, " Hi" at 5 in [2000, 9000) sits at 2050, and its line runs
    // from max(2000, 1850) = 2000 to 2050 + 300 = 2350.
    const Case cases[] = {
        {"no words", {}, {0, 1000}, {}},
        {"blank words", {{"  ", 1}, {"\n", 2}}, {0, 1000}, {}},
        {"tokens join into timed words",
         {{" Hel", 10}, {"lo", 20}, {" world", 40}},
         {1000, 5000},
         {{1000, 1700, "Hello world", {{" Hello", 1100, 1200}, {" world", 1400, 1400}}}}},
        {"a line never starts before the piece",
         {{" Hi", 5}},
         {2000, 9000},
         {{2000, 2350, "Hi", {{" Hi", 2050, 2050}}}}},
        {"a line end is clipped to the piece",
         {{" Hi", 90}},
         {0, 1000},
         {{700, 1000, "Hi", {{" Hi", 900, 900}}}}},
        {"unspoken words take the last spoken time",
         {{" Yes", 100}, {",", std::nullopt}, {" no", 300}},
         {0, 10000},
         {{800, 3300, "Yes, no", {{" Yes,", 1000, 1000}, {" no", 3000, 3000}}}}},
        {"a spoken word without time gives the fallback line",
         {{" Hi", 10}, {" there", std::nullopt}},
         {500, 4000},
         {{500, 4000, "Hi there", {}}}},
        {"times running backwards give the fallback line",
         {{" Hi", 50}, {" there", 10}},
         {0, 4000},
         {{0, 4000, "Hi there", {}}}},
        {"times leaving int64 give the fallback line",
         {{" Hi", largest / 10}},
         {0, 4000},
         {{0, 4000, "Hi", {}}}},
        {"only unspoken words give the fallback line",
         {{" ...", 10}},
         {0, 4000},
         {{0, 4000, "...", {}}}},
        {"a line that cannot start before its end joins the previous one",
         {{" One.", 100}, {" Two.", 100}},
         {0, 10000},
         {{800, 1300, "One. Two.", {{" One.", 1000, 1000}, {" Two.", 1000, 1000}}}}},
        {"a first line past the piece end is dropped, then the fallback",
         {{" One.", 500}},
         {0, 4000},
         {{0, 4000, "One.", {}}}},
    };
    // Each case compares the whole line list, including every line's words and their shifted
    // times.
    for (const auto& c : cases) {
        EXPECT_EQ(WhisperCppResults::alignedLines(c.words, c.piece), c.lines) << c.name;
    }
}

}  // namespace
}  // namespace kavri
