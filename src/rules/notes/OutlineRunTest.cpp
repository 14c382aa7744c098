/*
 * Pins OutlineRun's behaviour with GoogleTest. It covers fixed digests and the exact byte layout
 * they are taken over, and a JSON round trip that keeps key order and types. It also gives one
 * refusal case per sentence, each built by breaking a good fixture record, plus length and
 * character bounds at their edges, format identifiers and whole-number reading. Outcomes are read
 * through notesFixtures::refusalOf and compared with a sentence or with "<accepted>".
 */
#include "rules/notes/OutlineRun.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "rules/KavriRulesError.hpp"
#include "rules/notes/NotesFixtures.hpp"

namespace kavri {
namespace {

using notesFixtures::minimalSettings;
using notesFixtures::refusalOf;
using notesFixtures::settings;

// Digests worked out by hand from the byte layout (U+001E between the seven texts, U+001F between
// headings), not by this code.
TEST(OutlineRunTest, GoldenDigests) {
    // Each case gives the seven hashed parts and the digest they must produce. Format and name
    // stay fixed because they are not hashed.
    struct Case {
        std::string prompt, model, system, block;
        std::vector<std::string> headings;
        std::int64_t maxTokens;
        std::string settings, digest;
    };
    // The cases cover headings with alternatives and line breaks in the texts; an empty heading
    // list with maxTokens at its minimum of 1 and multi-byte scalars plus a tab in the prompt; and
    // maxTokens at its maximum of 16384 with the minimal settings.
    const Case cases[] = {
        {"Write notes in {{language}}.\n",
         "anthropic/claude-haiku-5.5",
         "You write notes.",
         "Transcript:\n{{transcript}}",
         {"## Summary", "## Actions||## Next steps"},
         2048,
         settings,
         "255011e93cc66b4eeed240ec1b4d1ff5c92b424b0906b7f56b701d572f4bc4ef"},
        {"R\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80\tnotes",
         "m",
         "s",
         "b",
         {},
         1,
         settings,
         "b2570962f977c5232928836784765513ababffa2ba9e2ddae4b47ea7d810f553"},
        {"p",
         "m",
         "s",
         "b",
         {"a"},
         16384,
         minimalSettings,
         "d54dbee043dce70dd82142836196a921a38feabe679912faa39700853e09e7e5"},
    };
    // Each case is checked both ways: the computed digest must equal the fixed one, and passing
    // that digest back in must not refuse.
    for (const auto& c : cases) {
        const OutlineRun computed("a.b", "n", c.prompt, c.model, c.system, c.block, c.headings,
                                  c.maxTokens, c.settings);
        EXPECT_EQ(computed.promptSHA256(), c.digest) << c.prompt;
        EXPECT_NO_THROW(OutlineRun("a.b", "n", c.prompt, c.model, c.system, c.block, c.headings,
                                   c.maxTokens, c.settings, c.digest));
    }
}

TEST(OutlineRunTest, PromptSetBytesLayout) {
    // An empty heading list still leaves its record separator, so two separators sit side by side
    // before maxTokens.
    EXPECT_EQ(OutlineRun::promptSetBytes("p", "m", "s", "b", {}, 7, "{}"),
              "p\x1Em\x1Es\x1E"
              "b\x1E\x1E"
              "7\x1E{}");
    // Calling promptSetBytes directly skips the constructor's bounds, so empty texts are allowed.
    // They reduce to bare record separators, and a trailing one remains before the empty settings.
    EXPECT_EQ(OutlineRun::promptSetBytes("", "", "", "", {"a", "b"}, 16384, ""),
              "\x1E\x1E\x1E\x1E"
              "a\x1F"
              "b\x1E"
              "16384\x1E");
}

// Checks that json() yields keys in keys() order, writes maxTokens as an integer and writes the
// stored digest. Reading the result back, directly or through dump and parse, must give an equal
// run.
TEST(OutlineRunTest, JsonRoundTrip) {
    const OutlineRun run = notesFixtures::run();
    const Json json = run.json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, OutlineRun::keys());
    EXPECT_TRUE(json["maxTokens"].is_number_integer());
    EXPECT_EQ(json["promptSha256"], run.promptSHA256());
    EXPECT_EQ(OutlineRun(json), run);
    EXPECT_EQ(OutlineRun(Json::parse(json.dump())), run);
}

// One row per refusal sentence, each made by breaking one thing of a good record.
TEST(OutlineRunTest, RefusalsFromJson) {
    // Sentences are spelt out here rather than taken from the code, so any changed sentence fails
    // these cases.
    const std::string keySet =
        "the run is not exactly formatId, name, prompt, model, system, transcriptBlock, "
        "requiredHeadings, maxTokens, settings and promptSha256";
    const std::string type = "a field of the run is not its type";
    const std::string bounds = "the run's model prompts are not within their bounds";
    struct Case {
        std::string what;
        std::function<void(Json&)> change;
        std::string refusal;
    };
    // Key-set rows show that checkKeys refuses an extra key, a missing key, a re-cased key and a
    // non-object. Type rows refuse null, numbers given for text and bad maxTokens values. Bound
    // rows push each remaining field just past its edge.
    const Case cases[] = {
        {"extra key", [](Json& j) { j["extra"] = 1; }, keySet},
        {"missing key", [](Json& j) { j.erase("settings"); }, keySet},
        {"field-name case",
         [](Json& j) {
             // Copying to the re-cased key and then erasing the original keeps the count at ten,
             // so only the spelling differs.
             j["formatID"] = j["formatId"];
             j.erase("formatId");
         },
         keySet},
        {"not an object", [](Json& j) { j = Json::array({1}); }, keySet},
        {"null name", [](Json& j) { j["name"] = nullptr; }, type},
        {"number prompt", [](Json& j) { j["prompt"] = 3; }, type},
        {"heading not text", [](Json& j) { j["requiredHeadings"] = Json::array({1}); }, type},
        {"headings not a list", [](Json& j) { j["requiredHeadings"] = "## A"; }, type},
        {"maxTokens fraction", [](Json& j) { j["maxTokens"] = 1.5; }, type},
        {"maxTokens boolean", [](Json& j) { j["maxTokens"] = true; }, type},
        {"maxTokens text", [](Json& j) { j["maxTokens"] = "12"; }, type},
        {"type before bounds",
         [](Json& j) {
             // An empty name alone would give the name sentence, but settings of the wrong type is
             // found while reading, before any bound is checked.
             j["name"] = "";
             j["settings"] = 1;
         },
         type},
        {"format", [](Json& j) { j["formatId"] = "meeting"; },
         "the run's format identifier is neither a standard one nor 32 lowercase hex"},
        {"name", [](Json& j) { j["name"] = "   "; },
         "the run's name is empty, longer than 80 characters or holds a control character"},
        {"prompt", [](Json& j) { j["prompt"] = "a\rb"; },
         "the run's prompt is empty, longer than 4,000 characters or holds a control character"},
        {"model line break", [](Json& j) { j["model"] = "a\nb"; }, bounds},
        {"system too long", [](Json& j) { j["system"] = std::string(6001, 's'); }, bounds},
        {"block empty", [](Json& j) { j["transcriptBlock"] = "\n"; }, bounds},
        {"maxTokens zero", [](Json& j) { j["maxTokens"] = 0; }, bounds},
        {"maxTokens over", [](Json& j) { j["maxTokens"] = 16385; }, bounds},
        {"settings not JSON", [](Json& j) { j["settings"] = "{"; }, bounds},
        {"settings bad long plan",
         [](Json& j) {
             // This is valid JSON that NotesSettings still refuses, so isSettings returns false
             // and the shared bounds sentence appears.
             j["settings"] =
                 R"({"checks":{"commentary":[]},"values":{"unknownLanguage":"","unknownSpeakers":""},"longRecording":null})";
         },
         bounds},
        {"digest upper case",
         [](Json& j) {
             // The same digest in upper case refuses because the constructor's comparison is
             // exact.
             std::string digest = j["promptSha256"];
             for (auto& c : digest)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             j["promptSha256"] = digest;
         },
         "the run's promptSha256 is not the SHA-256 of its prompts"},
        {"digest of other prompts", [](Json& j) { j["prompt"] = "Other."; },
         "the run's promptSha256 is not the SHA-256 of its prompts"},
    };
    const Json good = notesFixtures::run().json();
    // Each row starts from a fresh copy of the good record, so changes never add up across rows.
    for (const auto& c : cases) {
        Json json = good;
        c.change(json);
        EXPECT_EQ(refusalOf([&] { OutlineRun run(json); }), c.refusal) << c.what;
    }
    Json whole = good;
    // A whole-valued double is read as an integer and accepted.
    whole["maxTokens"] = 2048.0;
    EXPECT_EQ(OutlineRun(whole).maxTokens(), 2048);
}

TEST(OutlineRunTest, FieldBounds) {
    const std::string bounds = "the run's model prompts are not within their bounds";
    // Builds an otherwise minimal run around the name; refused names are only checked as not
    // accepted.
    auto withName = [](std::string name) {
        return refusalOf(
            [&] { OutlineRun("a.b", name, "p", "m", "s", "b", {}, 1, minimalSettings); });
    };
    // 80 single-byte scalars sit exactly on the bound, and 81 go past it.
    EXPECT_EQ(withName(std::string(80, 'n')), "<accepted>");
    EXPECT_EQ(withName(std::string(79, 'n') + "\xC3\xA9"), "<accepted>");  // 80 scalars, 81 bytes
    EXPECT_NE(withName(std::string(81, 'n')), "<accepted>");
    // Names get no line-break exemption, so a tab refuses.
    EXPECT_NE(withName("a\tb"), "<accepted>");
    // DEL refuses as a control even though it is above 31.
    EXPECT_NE(withName("a\x7F"), "<accepted>");
    EXPECT_EQ(withName("a\xC2\x85"
                       "b"),
              "<accepted>");  // U+0085 is not a control character here
    // A lone 0xFF byte is ill-formed UTF-8 and fails before any counting.
    EXPECT_NE(withName("a\xFF"), "<accepted>");

    auto withHeadings = [](std::vector<std::string> headings) {
        return refusalOf(
            [&] { OutlineRun("a.b", "n", "p", "m", "s", "b", headings, 1, minimalSettings); });
    };
    // Twelve headings is the limit, and a thirteenth refuses with the shared bounds sentence.
    EXPECT_EQ(withHeadings(std::vector<std::string>(12, "## A")), "<accepted>");
    EXPECT_EQ(withHeadings(std::vector<std::string>(13, "## A")), bounds);
    // A heading uses the same 80-scalar bound as a name.
    EXPECT_EQ(withHeadings({std::string(80, 'h')}), "<accepted>");
    EXPECT_EQ(withHeadings({std::string(81, 'h')}), bounds);
    // Headings allow neither line feed nor tab, unlike the prompt.
    EXPECT_EQ(withHeadings({"## A\nB"}), bounds);
    EXPECT_EQ(withHeadings({"## A\tB"}), bounds);
    EXPECT_EQ(withHeadings({" \xE3\x80\x80 "}), bounds);  // ideographic space only

    // The settings bound counts UTF-16 code units: an emoji counts two.
    auto withSettingsOf = [](std::size_t units) {
        // Head and tail are ASCII, so their bytes equal their UTF-16 units. Each pad emoji adds
        // two units but four bytes, and an 'a' fills an odd remainder, so the text is exactly
        // `units` code units and more bytes than that.
        const std::string head =
            R"({"checks":{"commentary":[]},"values":{"unknownLanguage":"?","unknownSpeakers":"?"},"pad":")";
        const std::string tail = "\"}";
        std::string pad;
        std::size_t length = head.size() + tail.size();
        while (length + 2 <= units) pad += "\xF0\x9F\x98\x80", length += 2;
        while (length < units) pad += "a", ++length;
        return refusalOf(
            [&] { OutlineRun("a.b", "n", "p", "m", "s", "b", {}, 1, head + pad + tail); });
    };
    // 4000 units pass and 4001 fail, although both texts exceed 4000 bytes, which shows the bound
    // counts UTF-16 units.
    EXPECT_EQ(withSettingsOf(4000), "<accepted>");
    EXPECT_EQ(withSettingsOf(4001), bounds);
}

TEST(OutlineRunTest, OmittedDigestIsComputed) {
    // A run built without a digest stores the one computed over its own prompt set.
    const OutlineRun run = notesFixtures::run();
    EXPECT_EQ(run.promptSHA256(),
              OutlineRun::sha256(OutlineRun::promptSetBytes(
                  run.prompt(), run.model(), run.system(), run.transcriptBlock(),
                  run.requiredHeadings(), run.maxTokens(), run.settings())));
    // Pins the output form as 64 lower-case hex digits for a fixed input.
    EXPECT_EQ(OutlineRun::sha256(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(OutlineRunTest, FormatIdentifiers) {
    // Upper-case digits or only 31 digits fail the hex form. A dotted name needs at least two
    // pieces, each starting with a lower-case letter, with '_' and '-' allowed only after the
    // first piece.
    const std::pair<std::string, bool> cases[] = {
        {"0123456789abcdef0123456789abcdef", true},
        {"0123456789ABCDEF0123456789ABCDEF", false},
        {"0123456789abcdef0123456789abcde", false},
        {"a1.b2", true},
        {"abc.d_e-f", true},
        {"kavri.meeting.v2", true},
        {"a_b.c", false},
        {"a-b.c", false},
        {"a.1b", false},
        {"a.B", false},
        {"meeting", false},
        {"a..b", false},
        {".a", false},
        {"a.", false},
        {"", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(OutlineRun::isFormatID(text), valid) << text;
}

TEST(OutlineRunTest, WholeNumbers) {
    struct Case {
        Json value;
        std::optional<std::int64_t> number;
    };
    // Integers and whole-valued doubles in range read; fractions, booleans, text, null, infinity
    // and NaN do not. The unsigned maximum and the first double past the 64-bit top also fail,
    // while that double's negative, the lowest 64-bit value, reads.
    const Case cases[] = {
        {Json(16384), 16384},
        {Json(16384.0), 16384},
        {Json(-3), -3},
        {Json(1.5), std::nullopt},
        {Json(true), std::nullopt},
        {Json("1"), std::nullopt},
        {Json(nullptr), std::nullopt},
        {Json(18446744073709551615ull), std::nullopt},
        {Json(9223372036854775807ll), 9223372036854775807ll},
        {Json(9223372036854775808.0), std::nullopt},
        {Json(-9223372036854775808.0), INT64_MIN},
        {Json(1e300), std::nullopt},
        {Json(std::numeric_limits<double>::infinity()), std::nullopt},
        {Json(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OutlineRun::wholeNumber(c.value), c.number) << c.value.dump();
}

}  // namespace
}  // namespace kavri
