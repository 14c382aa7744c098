/*
 * Drives both segment constructors through table cases that record which of the two errors, if
 * any, each input raises. It also checks the written JSON's keys and escaping, and that a
 * shared-rules segment gets the same checks.
 */
#include "backend/models/PrivateBetaTranscriptSegment.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "platform/json/JsonWriter.hpp"
#include "rules/KavriRulesError.hpp"
#include "rules/transcript/TimedTextSegment.hpp"

namespace kavri::privatebetatranscriptsegmenttest {
namespace {

enum class Outcome { made, invalidValue, refused };

// Turns each construction into an outcome, and also asserts that a thrown error is exactly the
// expected case or message, so an error of the right type with the wrong content fails.
Outcome outcomeOf(std::int64_t start, std::int64_t end, const std::string& text,
                  std::vector<std::int64_t> starts) {
    try {
        PrivateBetaTranscriptSegment(start, end, text, std::move(starts));
        return Outcome::made;
    } catch (const PrivateBetaOperationError& error) {
        EXPECT_EQ(error.kind(), PrivateBetaOperationError::Case::invalidValue);
        return Outcome::invalidValue;
    } catch (const KavriRulesError& error) {
        EXPECT_EQ(error,
                  KavriRulesError::refused(
                      "a line's word starts are not one per word, in order, within the line"));
        return Outcome::refused;
    }
}

TEST(PrivateBetaTranscriptSegmentTest, ChecksTimesTextAndWordStarts) {
    struct Case {
        const char* name;
        std::int64_t start, end;
        std::string text;
        std::vector<std::int64_t> starts;
        Outcome outcome;
    };
    // The byte limit exactly; one more byte, or one two-byte character in place of an 'a', goes
    // over it.
    const std::string longest(4096, 'a');
    // Each row names its case, so a failure reports which input misbehaved.
    const Case cases[] = {
        {"shortest line", 0, 1, "a", {}, Outcome::made},
        {"empty span", 5, 5, "a", {}, Outcome::invalidValue},
        {"end before start", 6, 5, "a", {}, Outcome::invalidValue},
        {"negative start", -1, 5, "a", {}, Outcome::invalidValue},
        {"empty text", 0, 5, "", {}, Outcome::invalidValue},
        {"trailing space", 0, 5, "a ", {}, Outcome::invalidValue},
        {"leading line break", 0, 5, "\na", {}, Outcome::invalidValue},
        {"trailing no-break space", 0, 5, "a\u00A0", {}, Outcome::invalidValue},
        {"trailing paragraph separator", 0, 5, "a\u2029", {}, Outcome::invalidValue},
        {"inner blanks are fine", 0, 5, "a \t b", {}, Outcome::made},
        {"ill-formed UTF-8",
         0,
         5,
         "a\xFF"
         "b",
         {},
         Outcome::invalidValue},
        {"4,096 bytes", 0, 5, longest, {}, Outcome::made},
        {"4,097 bytes", 0, 5, longest + "a", {}, Outcome::invalidValue},
        {"4,096 characters, one accented",
         0,
         5,
         std::string(4095, 'a') + "\xC3\xA9",
         {},
         Outcome::invalidValue},
        {"untrimmed text with bad word starts", 0, 5, "a ", {9, 9}, Outcome::invalidValue},
        {"equal word starts", 10, 20, "a b c", {10, 10, 10}, Outcome::made},
        {"one word starting at the end", 10, 20, "a", {20}, Outcome::made},
        {"a word before the line", 10, 20, "a", {9}, Outcome::refused},
        {"a word after the line", 10, 20, "a", {21}, Outcome::refused},
        {"word starts going back", 10, 20, "a b", {15, 14}, Outcome::refused},
        {"three words, two starts", 10, 20, "a b c", {10, 11}, Outcome::refused},
        {"three words, no starts", 10, 20, "a b c", {}, Outcome::made},
        {"words counted at spaces only", 10, 20, "a\tb , c", {10, 11, 12}, Outcome::made},
    };
    // The row name is streamed into the failure message.
    for (const auto& c : cases)
        EXPECT_EQ(outcomeOf(c.start, c.end, c.text, c.starts), c.outcome) << c.name;
}

TEST(PrivateBetaTranscriptSegmentTest, WritesFourKeysWithWordStartsAlwaysPresent) {
    const PrivateBetaTranscriptSegment plain(0, 1500, "Hej / med dig", {});
    // The expected text has its keys in alphabetical order and the slash escaped as "\/", as
    // platformStyle writes them.
    EXPECT_EQ(
        JsonWriter::platformStyle(plain.json()),
        R"({"endMilliseconds":1500,"startMilliseconds":0,"text":"Hej \/ med dig","wordStartsMilliseconds":[]})");
    const PrivateBetaTranscriptSegment timed(10, 20, "a b", {10, 15});
    EXPECT_EQ(timed.json()["wordStartsMilliseconds"], Json::array({10, 15}));
    // Exactly four keys, with no extra fields.
    EXPECT_EQ(timed.json().size(), 4u);
}

TEST(PrivateBetaTranscriptSegmentTest, IsMadeFromASharedRulesSegmentWithTheSameChecks) {
    // Two words with two increasing starts, so the shared segment is valid.
    const TimedTextSegment good(100, 900, "Hello world.", {100, 400});
    const PrivateBetaTranscriptSegment segment(good);
    EXPECT_EQ(segment, PrivateBetaTranscriptSegment(100, 900, "Hello world.", {100, 400}));
    // Word starts take part in equality, so dropping them makes a different segment.
    EXPECT_NE(segment, PrivateBetaTranscriptSegment(100, 900, "Hello world.", {}));
    // Starts going backwards are refused through the shared-segment constructor too.
    EXPECT_THROW(
        PrivateBetaTranscriptSegment(TimedTextSegment(100, 900, "Hello world.", {400, 100})),
        KavriRulesError);
    // A leading space is an invalidValue, not a rules refusal.
    EXPECT_THROW(PrivateBetaTranscriptSegment(TimedTextSegment(100, 900, " Hello", {})),
                 PrivateBetaOperationError);
}

}  // namespace
}  // namespace kavri::privatebetatranscriptsegmenttest
