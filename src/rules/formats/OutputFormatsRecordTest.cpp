/*
 * Tests for one output format's checks and for the record of all formats: canonical UTC text,
 * record limits, JSON reading, UTF-16 ordering, exact written bytes, and how merged() and
 * deduplicated() settle. Refusal cases compare the text that refusalOf returns against the
 * constants below, so a check is proved by its exact message and not only by a throw. The merge
 * tests run through mergedBothWays, which demands the same answer from a.merged(b) and
 * b.merged(a). Most formats come from the person and own fixtures, and times come from day.
 */
#include "rules/formats/OutputFormatsRecord.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "rules/formats/OutputFormatsFixtures.hpp"
#include "rules/notes/NotesFixtures.hpp"

namespace kavri {
namespace {

using formatsFixtures::day;
using formatsFixtures::own;
using formatsFixtures::person;
using notesFixtures::refusalOf;
using Prompts = OutputFormatRecord::Prompts;

// The value the cases expect from refusalOf when the call is not refused.
const std::string accepted = "<accepted>";
// Each text must match the message the checked code gives, character for character, because cases
// compare strings.
const std::string idRefusal =
    "an output format identifier is neither a standard one nor 32 lowercase hex";
const std::string kindRefusal = "a standard format has no name; a person's has a name and a prompt";
const std::string nameRefusal =
    "an output format's name is empty, longer than 80 characters or holds a control character";
const std::string promptsRefusal = "an output format's prompts are not admitted";
const std::string timeRefusal = "an output format's changedAtUtc is not canonical UTC";
const std::string formatShapeRefusal =
    "an output format is not exactly id, name, prompts and changedAtUtc";
const std::string recordRefusal =
    "the output formats hold too many, a format twice or a removal that is not one";
const std::string recordShapeRefusal = "the output formats are not exactly formats and removed";
const std::string removalTimeRefusal = "an output format's removal time is not text";
const std::string notJsonRefusal = "the output formats are not JSON";

// Builds limit-length text by repeating a piece; with a multi-byte piece the byte length and the
// scalar count differ.
std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// A standard format has no name and no prompts; FormatChecks refuses a standard format that has a
// name.
OutputFormatRecord standard(const std::string& id, const std::string& time) {
    return OutputFormatRecord(id, std::nullopt, {}, time);
}

// Identifiers in record order, so the tests can check the order as well as which formats survive.
std::vector<std::string> idsOf(const OutputFormatsRecord& record) {
    std::vector<std::string> ids;
    for (const auto& format : record.formats()) ids.push_back(format.id());
    return ids;
}

TEST(OutputFormatsRecordTest, FormatChecks) {
    // manyPrompts ends with 34 entries (p0 to p32 plus default); erasing two leaves mostPrompts at
    // 32, the most the accepted case may hold, as the assertion below checks.
    Prompts manyPrompts, mostPrompts;
    for (int i = 0; i < 33; ++i) manyPrompts["p" + std::to_string(i)] = "x";
    manyPrompts["default"] = "x";
    mostPrompts = manyPrompts;
    mostPrompts.erase("p0");
    mostPrompts.erase("p1");
    struct Case {
        std::string what, id;
        std::optional<std::string> name;
        Prompts prompts;
        std::string time, refusal;
    };
    // Dropping the first character of this identifier gives the 31-digit case.
    const std::string hex = own(1);
    const Prompts prompt{{"default", "Write notes."}};
    // Limits are counted in scalars and not bytes: 80 two-byte scalars (160 bytes) pass and 81
    // fail; 200 three-byte key scalars (600 bytes) pass, and 201 one-byte ones fail. Prompts allow
    // tab and line feed but not carriage return. A name made only of white space, including a
    // non-ASCII space, is refused like an empty one.
    const Case cases[] = {
        {"standard, bare", "kavri.meeting", std::nullopt, {}, day(1), accepted},
        {"standard with a name", "kavri.meeting", "Meeting", {}, day(1), kindRefusal},
        {"person's, no name", hex, std::nullopt, prompt, day(1), kindRefusal},
        {"person's, no default", hex, "Mine", {{"fr", "x"}}, day(1), kindRefusal},
        {"upper-case hex", "ABCDEF0123456789ABCDEF0123456789", "Mine", prompt, day(1), idRefusal},
        {"31 hex digits", hex.substr(1), "Mine", prompt, day(1), idRefusal},
        {"80 scalars", hex, repeated("\xC3\xA9", 80), prompt, day(1), accepted},
        {"81 scalars", hex, repeated("\xC3\xA9", 81), prompt, day(1), nameRefusal},
        {"spaces only", hex, " \t\xE2\x80\x83 ", prompt, day(1), nameRefusal},
        {"line feed in the name", hex, "Two\nlines", prompt, day(1), nameRefusal},
        {"delete in the name", hex, "A\x7F", prompt, day(1), nameRefusal},
        {"tab and line feed in a prompt", hex, "Mine", {{"default", "a\tb\nc"}}, day(1), accepted},
        {"carriage return in a prompt",
         hex,
         "Mine",
         {{"default", "a\r\nb"}},
         day(1),
         promptsRefusal},
        {"blank prompt", hex, "Mine", {{"default", "\n\t "}}, day(1), promptsRefusal},
        {"200-scalar key",
         hex,
         "Mine",
         {{"default", "x"}, {repeated("\xE2\x82\xAC", 200), "x"}},
         day(1),
         accepted},
        {"201-scalar key",
         hex,
         "Mine",
         {{"default", "x"}, {repeated("k", 201), "x"}},
         day(1),
         promptsRefusal},
        {"tab in a key", hex, "Mine", {{"default", "x"}, {"a\tb", "x"}}, day(1), promptsRefusal},
        {"4,001-scalar prompt",
         hex,
         "Mine",
         {{"default", repeated("p", 4001)}},
         day(1),
         promptsRefusal},
        {"32 prompts", hex, "Mine", mostPrompts, day(1), accepted},
        {"33 prompts", hex, "Mine", manyPrompts, day(1), promptsRefusal},
        {"time without milliseconds", hex, "Mine", prompt, "2026-03-01T10:00:00Z", timeRefusal},
    };
    ASSERT_EQ(mostPrompts.size(), 32u);
    for (const auto& c : cases) {
        // The built record is thrown away; only whether the constructor throws, and with which
        // message, matters.
        EXPECT_EQ(refusalOf([&] { OutputFormatRecord(c.id, c.name, c.prompts, c.time); }),
                  c.refusal)
            << c.what;
    }
}

TEST(OutputFormatsRecordTest, CanonicalUTC) {
    // 2100 is not a leap year (divisible by 100) but 2000 is (divisible by 400); years 0000 and
    // 9999 are both in range. Hour 24 and second 60 are refused, the milliseconds must be exactly
    // three digits, and T and Z must be upper case. The last case starts with two bytes that are
    // not an ASCII digit.
    const std::pair<std::string, bool> cases[] = {
        {"2024-02-29T23:59:59.999Z", true},
        {"2100-02-29T00:00:00.000Z", false},
        {"2000-02-29T00:00:00.000Z", true},
        {"2023-02-29T00:00:00.000Z", false},
        {"0000-01-01T00:00:00.000Z", true},
        {"9999-12-31T23:59:59.999Z", true},
        {"2026-04-31T00:00:00.000Z", false},
        {"2026-13-01T00:00:00.000Z", false},
        {"2026-00-01T00:00:00.000Z", false},
        {"2026-01-00T00:00:00.000Z", false},
        {"2026-01-01T24:00:00.000Z", false},
        {"2026-01-01T23:60:00.000Z", false},
        {"2026-01-01T23:59:60.000Z", false},
        {"2026-01-01T23:59:59.000", false},
        {"2026-01-01t23:59:59.000Z", false},
        {"2026-01-01T23:59:59.00Z", false},
        {"2026-01-01T23:59:59.0000Z", false},
        {"2026-01-01 23:59:59.000Z", false},
        {"2026-01-01T23:59:59.000+", false},
        {"\xD9\xA2"
         "026-01-01T23:59:59.000Z",
         false},
    };
    for (const auto& [text, canonical] : cases) {
        EXPECT_EQ(OutputFormatsRecord::isCanonicalUTC(text), canonical) << text;
    }
}

TEST(OutputFormatsRecordTest, RecordChecks) {
    std::vector<OutputFormatRecord> many;
    // 33 formats, one over the cap; the first 32 make the accepted case at the limit.
    for (int i = 0; i < 33; ++i) many.push_back(person(i, "F" + std::to_string(i), "x", day(1)));
    OutputFormatsRecord::Removed removals;
    for (int i = 0; i < 65; ++i) removals[own(100 + i)] = day(2);
    // Erasing one of the 65 removals gives exactly 64, the most a record may hold.
    auto mostRemovals = removals;
    mostRemovals.erase(own(100));
    const auto a = person(1, "A", "x", day(1));
    struct Case {
        std::string what;
        std::vector<OutputFormatRecord> formats;
        OutputFormatsRecord::Removed removed;
        std::string refusal;
    };
    // Every record-level fault gives the same message: too many formats or removals, an identifier
    // twice, a removal of a listed format, of a malformed identifier, or with a time that is not
    // canonical.
    const Case cases[] = {
        {"32 formats, 64 removals", {many.begin(), many.begin() + 32}, mostRemovals, accepted},
        {"33 formats", many, {}, recordRefusal},
        {"one identifier twice", {a, person(1, "B", "y", day(2))}, {}, recordRefusal},
        {"65 removals", {}, removals, recordRefusal},
        {"removal of a listed format", {a}, {{a.id(), day(2)}}, recordRefusal},
        {"removal of no identifier", {}, {{"Not-an-id", day(2)}}, recordRefusal},
        {"removal time not canonical", {}, {{own(9), "2026-03-01"}}, recordRefusal},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusalOf([&] { OutputFormatsRecord(c.formats, c.removed); }), c.refusal)
            << c.what;
    }
}

// Each case changes the JSON of a valid record and expects the same refusal from the JSON
// constructor and from fromData on the dumped text.
TEST(OutputFormatsRecordTest, JsonRefusals) {
    const OutputFormatsRecord good({person(1, "A", "x", day(1))}, {{own(2), day(1)}});
    struct Case {
        std::string what;
        std::function<void(Json&)> change;
        std::string refusal;
    };
    const Case cases[] = {
        {"unchanged", [](Json&) {}, accepted},
        {"extra key", [](Json& j) { j["version"] = 1; }, recordShapeRefusal},
        {"missing removed", [](Json& j) { j.erase("removed"); }, recordShapeRefusal},
        {"removed a list", [](Json& j) { j["removed"] = Json::array(); }, recordShapeRefusal},
        {"formats an object", [](Json& j) { j["formats"] = Json::object(); }, recordShapeRefusal},
        {"extra format key", [](Json& j) { j["formats"][0]["extra"] = 1; }, formatShapeRefusal},
        {"format without name", [](Json& j) { j["formats"][0].erase("name"); }, formatShapeRefusal},
        {"number as a prompt", [](Json& j) { j["formats"][0]["prompts"]["default"] = 3; },
         formatShapeRefusal},
        {"number as a name", [](Json& j) { j["formats"][0]["name"] = 3; }, formatShapeRefusal},
        {"format a list", [](Json& j) { j["formats"][0] = Json::array(); }, formatShapeRefusal},
        {"removal time a number, read before the formats",
         [](Json& j) {
             // Both the removal time and the first format are wrong here; the expected message
             // shows that the removals are read before the formats.
             j["removed"][own(2)] = 5;
             j["formats"][0] = 1;
         },
         removalTimeRefusal},
        {"format checks run after reading", [](Json& j) { j["formats"][0]["name"] = " "; },
         nameRefusal},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so one case's change never reaches the next.
        Json json = good.json();
        c.change(json);
        // data() is called as well, so the accepted case must also write back without throwing.
        EXPECT_EQ(refusalOf([&] { OutputFormatsRecord(json).data(); }), c.refusal) << c.what;
        EXPECT_EQ(refusalOf([&] { OutputFormatsRecord::fromData(json.dump()); }), c.refusal)
            << c.what;
    }
    // A bare string, a number, a truncated object and bytes starting with 0xFF are all "not JSON".
    // An empty array does parse and is refused only by the shape check. Empty formats and removals
    // are accepted.
    const std::pair<std::string, std::string> texts[] = {
        {"\"formats\"", notJsonRefusal},      {"42", notJsonRefusal},
        {"{\"formats\":[],", notJsonRefusal}, {"\xFF{}", notJsonRefusal},
        {"[]", recordShapeRefusal},           {"{\"formats\":[],\"removed\":{}}", accepted},
    };
    for (const auto& [text, refusal] : texts) {
        EXPECT_EQ(refusalOf([&] { OutputFormatsRecord::fromData(text); }), refusal) << text;
    }
}

TEST(OutputFormatsRecordTest, CompareUTF16) {
    // The emoji's first UTF-16 unit D83D is less than FF21, while its first UTF-8 byte F0 is
    // greater than EF, so the two orders disagree on this pair.
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: units D83D DE00
    const std::string fullwidth = "\xEF\xBC\xA1";  // U+FF21, after it by UTF-16, before by UTF-8
    // Confirms that plain byte order puts the emoji after, so a byte comparison could not pass the
    // next check.
    ASSERT_GT(emoji, fullwidth);
    EXPECT_EQ(OutputFormatsRecord::compareUTF16(emoji, fullwidth), -1);
    EXPECT_EQ(OutputFormatsRecord::compareUTF16(fullwidth, emoji), 1);
    EXPECT_EQ(OutputFormatsRecord::compareUTF16("ab", "ab"), 0);
    EXPECT_EQ(OutputFormatsRecord::compareUTF16("ab", "abc"), -1);
    // Code-unit order, not case-folded: 'B' (0x42) comes before 'a' (0x61).
    EXPECT_EQ(OutputFormatsRecord::compareUTF16("B", "a"), -1);
    EXPECT_EQ(OutputFormatsRecord::compareUTF16("", ""), 0);
}

// Written by a one-off script that sorted keys by their UTF-16 encoding, not by this code.
TEST(OutputFormatsRecordTest, GoldenBytes) {
    const OutputFormatRecord mine(
        "0123456789abcdef0123456789abcdef", "Réunion",
        {{"default", "Notes/summary"}, {"ｆｒ", "En français"}, {"😀", "Emoji"}},
        "2026-03-01T10:00:00.000Z");
    // The person's format is given before the standard one and is written first, so formats keep
    // their given order while JSON keys are sorted.
    const OutputFormatsRecord record({mine, standard("kavri.meeting", "2026-02-01T08:30:00.250Z")},
                                     {{"kavri.old", "2026-02-01T00:00:00.000Z"}});
    // "😀" sorts before "ｆｒ" because D83D is less than FF46, '/' is written escaped, non-ASCII text
    // is written raw, and a standard format writes a null name and empty prompts.
    const std::string golden =
        R"({"formats":[{"changedAtUtc":"2026-03-01T10:00:00.000Z","id":"0123456789abcdef0123456789abcdef",)"
        R"("name":"Réunion","prompts":{"default":"Notes\/summary","😀":"Emoji","ｆｒ":"En français"}},)"
        R"({"changedAtUtc":"2026-02-01T08:30:00.250Z","id":"kavri.meeting","name":null,"prompts":{}}],)"
        R"("removed":{"kavri.old":"2026-02-01T00:00:00.000Z"}})";
    EXPECT_EQ(record.data(), golden);
    // Reading the golden bytes back gives the equal record, so writing and reading round-trip.
    EXPECT_EQ(OutputFormatsRecord::fromData(golden), record);
    // The prompts key joins each key to its prompt with 0x1F and entries with 0x1E, in the same
    // UTF-16 key order as the JSON.
    EXPECT_EQ(mine.promptsKey(),
              "default\x1FNotes/summary\x1E😀\x1F"
              "Emoji\x1Eｆｒ\x1F"
              "En français");
    EXPECT_EQ(standard("kavri.meeting", day(1)).promptsKey(), "");
}

TEST(OutputFormatsRecordTest, MergeWithItselfIsItsDeduplication) {
    // The two "Standup" formats hold the same name and prompts, so deduplication folds the day-2
    // one into the day-3 one. Hence folded differs from record, merging a record with itself
    // equals its deduplication, and a second fold changes nothing.
    const OutputFormatsRecord record(
        {person(1, "Standup", "Blockers.", day(3)), standard("kavri.meeting", day(1)),
         person(2, "Standup", "Blockers.", day(2))},
        {{own(9), day(4)}});
    const auto folded = record.deduplicated();
    EXPECT_NE(folded, record);
    EXPECT_EQ(record.merged(record), folded);
    EXPECT_EQ(folded.merged(folded), folded);
}

// Merging either way round must give one answer, or the two devices would drift apart.
OutputFormatsRecord mergedBothWays(const OutputFormatsRecord& a, const OutputFormatsRecord& b) {
    // Fails the calling test when the two directions differ, and returns one result for further
    // checks.
    const auto ab = a.merged(b);
    EXPECT_EQ(b.merged(a), ab);
    return ab;
}

// a leads because x's day-9 change is the latest. yChanged (day 5) replaces y (day 1) in y's place
// in a's order, and z, which only b has, follows.
TEST(OutputFormatsRecordTest, LaterChangeWinsWhereverItSits) {
    const auto x = person(1, "X", "x", day(9));
    const auto y = person(2, "Y", "old", day(1));
    const auto yChanged = person(2, "Y", "new", day(5));
    const auto z = person(3, "Z", "z", day(2));
    // The record holding x leads; y's later version sits last in the other one.
    const OutputFormatsRecord a({x, y}, {});
    const OutputFormatsRecord b({z, yChanged}, {});
    const auto merged = mergedBothWays(a, b);
    EXPECT_EQ(merged.formats(), (std::vector{x, yChanged, z}));
}

TEST(OutputFormatsRecordTest, RemovalAgainstFormat) {
    const auto f = person(1, "F", "x", day(3));
    const auto other = person(2, "G", "y", day(1));
    const OutputFormatsRecord formats({f, other}, {});
    const OutputFormatsRecord removedSameTime({other}, {{f.id(), day(3)}});
    const OutputFormatsRecord removedEarlier({other}, {{f.id(), day(2)}});
    const OutputFormatsRecord removedLater({other}, {{f.id(), day(4)}});

    // A removal dated equal to or later than the format's change wins. An earlier one loses, and
    // its tombstone is dropped too, leaving removed() empty.
    EXPECT_EQ(mergedBothWays(formats, removedSameTime), removedSameTime);
    EXPECT_EQ(mergedBothWays(formats, removedLater), removedLater);
    const auto kept = mergedBothWays(formats, removedEarlier);
    EXPECT_EQ(kept.formats(), (std::vector{f, other}));
    EXPECT_TRUE(kept.removed().empty());
}

// Same identifier and time: the greater prompts win ("Beta" over "Alpha") even though that
// format's name is smaller; with equal prompts the greater name ("Zed" over "Abe") wins.
TEST(OutputFormatsRecordTest, EqualTimesSettleByPromptsThenName) {
    const auto first = person(1, "Zed", "Alpha prompt", day(2));
    const auto greaterPrompts = person(1, "Abe", "Beta prompt", day(2));
    const auto greaterName = person(1, "Zed", "Alpha prompt", day(2));
    const auto smallerName = person(1, "Abe", "Alpha prompt", day(2));
    EXPECT_EQ(
        mergedBothWays(OutputFormatsRecord({first}, {}), OutputFormatsRecord({greaterPrompts}, {}))
            .formats(),
        std::vector{greaterPrompts});
    EXPECT_EQ(mergedBothWays(OutputFormatsRecord({smallerName}, {}),
                             OutputFormatsRecord({greaterName}, {}))
                  .formats(),
              std::vector{greaterName});
}

TEST(OutputFormatsRecordTest, WhichRecordLeadsTheOrder) {
    const auto a = person(1, "A", "a", day(1));
    const auto b = person(2, "B", "b", day(1));
    const auto c = person(3, "C", "c", day(1));
    // A later removal makes its record the latest changed one.
    const OutputFormatsRecord first({a, b}, {});
    // second's day-2 removal is later than any change in first, so second's order b, c, a leads.
    const OutputFormatsRecord second({b, c, a}, {{own(9), day(2)}});
    EXPECT_EQ(idsOf(mergedBothWays(first, second)), (std::vector{b.id(), c.id(), a.id()}));
    // Equal latest times: the greater order text ("...02,...01" over "...01,...02") leads.
    const OutputFormatsRecord ab({a, b}, {});
    const OutputFormatsRecord ba({b, a}, {});
    EXPECT_EQ(idsOf(mergedBothWays(ab, ba)), (std::vector{b.id(), a.id()}));
    // A record with no time at all follows one that has one.
    const OutputFormatsRecord empty({}, {});
    // empty has no latest time, so ab leads and the merge is ab unchanged.
    EXPECT_EQ(mergedBothWays(empty, ab), ab);
}

TEST(OutputFormatsRecordTest, CapsKeepThirtyTwoFormatsAndTheSixtyFourLatestRemovals) {
    std::vector<OutputFormatRecord> older, newer;
    OutputFormatsRecord::Removed olderRemovals, newerRemovals;
    // 64 formats in all, twice the cap. b's are changed later, so b leads and only its 32 are
    // kept.
    for (int i = 0; i < 32; ++i) {
        older.push_back(person(i, "Old " + std::to_string(i), "x", day(1)));
        newer.push_back(person(32 + i, "New " + std::to_string(i), "x", day(2)));
    }
    // The old removals are own(100) to own(163), all day 1. The new ones are own(255) down to
    // own(192): the first 40 are day 1 and own(215) to own(192) are day 2. That makes 128
    // removals, so 64 must go.
    for (int i = 0; i < 64; ++i) {
        olderRemovals[own(100 + i)] = day(1);
        // Equal times are kept by identifier, smallest first.
        newerRemovals[own(255 - i)] = i < 40 ? day(1) : day(2);
    }
    const OutputFormatsRecord a(older, olderRemovals);
    const OutputFormatsRecord b(newer, newerRemovals);
    const auto settled = a.merging(b);
    // The capped merge must match the other direction too.
    EXPECT_EQ(settled.record, b.merged(a));
    EXPECT_EQ(settled.record.formats(), newer);
    EXPECT_EQ(settled.droppedFormats, 32u);
    EXPECT_EQ(settled.droppedRemovals, 64u);
    ASSERT_EQ(settled.record.removed().size(), 64u);
    // The 24 day-2 removals are kept first; the remaining 40 places go to the smallest of the 104
    // day-1 identifiers.
    std::size_t latest = 0, earlierKept = 0;
    for (const auto& [id, time] : settled.record.removed()) {
        latest += time == day(2) ? 1 : 0;
        earlierKept += time == day(1) ? 1 : 0;
        if (time == day(1)) {
            EXPECT_LT(id, own(140)) << id;  // the 40 smallest of day 1
        }
    }
    EXPECT_EQ(latest, 24u);
    EXPECT_EQ(earlierKept, 40u);
}

TEST(OutputFormatsRecordTest, DeduplicationSurvivorAndRemovalTime) {
    // Each case folds a record that has no removals and checks the surviving identifiers in order
    // and the removals created.
    struct Case {
        std::string what;
        std::vector<OutputFormatRecord> formats;
        std::vector<std::string> kept;
        OutputFormatsRecord::Removed removed;
    };
    const auto early = person(5, "Notes", "Same", day(1));
    const auto late = person(3, "Notes", "Same", day(4));
    const auto tieSmall = person(1, "Notes", "Same", day(2));
    const auto tieGreat = person(2, "Notes", "Same", day(2));
    const auto otherPrompt = person(6, "Notes", "Different", day(1));
    const auto std1 = standard("kavri.meeting", day(1));
    // The survivor stays in its own position, so std1 still comes before late. A folded format is
    // removed with its own change time: day 1 for early, not late's day 4.
    const Case cases[] = {
        {"later changed survives",
         {early, std1, late},
         {std1.id(), late.id()},
         {{early.id(), day(1)}}},
        {"greater identifier on equal times",
         {tieGreat, tieSmall},
         {tieGreat.id()},
         {{tieSmall.id(), day(2)}}},
        {"different prompts both stay", {early, otherPrompt}, {early.id(), otherPrompt.id()}, {}},
    };
    for (const auto& c : cases) {
        const auto folded = OutputFormatsRecord(c.formats, {}).deduplicated();
        EXPECT_EQ(idsOf(folded), c.kept) << c.what;
        EXPECT_EQ(folded.removed(), c.removed) << c.what;
    }
    // A fold past 64 removals keeps the latest.
    OutputFormatsRecord::Removed full;
    // 64 removals already dated day 3. Folding early adds a 65th dated day 1, the earliest, so
    // exactly that one is cut by the cap.
    for (int i = 0; i < 64; ++i) full[own(100 + i)] = day(3);
    const auto settled = OutputFormatsRecord({early, late}, full).deduplicating();
    EXPECT_EQ(settled.droppedRemovals, 1u);
    EXPECT_FALSE(settled.record.removed().contains(early.id()));
    EXPECT_EQ(idsOf(settled.record), std::vector{late.id()});
}

}  // namespace
}  // namespace kavri
