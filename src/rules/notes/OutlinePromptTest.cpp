#include "rules/notes/OutlinePrompt.hpp"

#include <gtest/gtest.h>

#include "rules/notes/NotesFixtures.hpp"

namespace kavri {
namespace {

OutlineLine line(std::int64_t ordinal, std::string text, std::optional<std::string> speaker = {},
                 std::optional<std::int64_t> startMs = {}) {
    return OutlineLine{ordinal, std::move(speaker), std::move(text), startMs, std::nullopt};
}

TEST(OutlinePromptTest, Timestamps) {
    const std::pair<std::int64_t, std::string> cases[] = {
        {-5, "00:00:00"},
        {0, "00:00:00"},
        {999, "00:00:00"},
        {90'000, "00:01:30"},
        {3'723'000, "01:02:03"},
        {360'000'000, "100:00:00"},
        {INT64_MAX, "2562047788015:12:55"},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(OutlinePrompt::timestamp(ms), text) << ms;
}

TEST(OutlinePromptTest, EntriesAndTranscript) {
    EXPECT_EQ(OutlinePrompt::entry(line(1, " hi ")), "[00:00:00]  hi ");
    EXPECT_EQ(OutlinePrompt::entry(line(1, "hi", "Ana", 61'000)), "[00:01:01] Ana: hi");
    const std::vector<OutlineLine> lines{line(1, "one", "A", 0), line(2, " \n\t"),
                                         line(3, "two", std::nullopt, 2'000)};
    EXPECT_EQ(OutlinePrompt::transcript(lines), "[00:00:00] A: one\n[00:00:02] two");
    EXPECT_EQ(OutlinePrompt::transcript({line(1, ""), line(2, "\xE2\x80\xA8")}), "");
}

TEST(OutlinePromptTest, SpeakersAndLanguageNames) {
    EXPECT_EQ(
        OutlinePrompt::speakers(
            {line(1, "x", "A"), line(2, "y", "B"), line(3, "z", "A"), line(4, "w")}, "nobody"),
        "A, B");
    EXPECT_EQ(OutlinePrompt::speakers({line(1, "x")}, "nobody"), "nobody");
    EXPECT_EQ(OutlinePrompt::languageName("de", "?"), "German");
    EXPECT_EQ(OutlinePrompt::languageName("pt-BR", "?"), "Portuguese");
    EXPECT_EQ(OutlinePrompt::languageName("auto", "?"), "?");
    EXPECT_EQ(OutlinePrompt::languageName(std::nullopt, "?"), "?");
}

TEST(OutlinePromptTest, WordsFollowTheLanguage) {
    const NotesSettings settings(notesFixtures::settings);
    using Values = OutlinePrompt::Values;
    EXPECT_EQ(OutlinePrompt::words("DE_at", settings), (Values{{"word_speaker", "Sprecher"}}));
    EXPECT_EQ(OutlinePrompt::words("-de", settings), (Values{{"word_speaker", "Sprecher"}}));
    const Values english{{"word_notIdentified", "not identified"}, {"word_speaker", "Speaker"}};
    EXPECT_EQ(OutlinePrompt::words("fr-FR", settings), english);
    EXPECT_EQ(OutlinePrompt::words(std::nullopt, settings), english);
    EXPECT_EQ(OutlinePrompt::words("--", settings), english);
    EXPECT_TRUE(OutlinePrompt::words("de", NotesSettings(notesFixtures::minimalSettings)).empty());
}

TEST(OutlinePromptTest, ValuesAndSpeakerFallbacks) {
    const NotesSettings settings(notesFixtures::settings);
    const std::vector<OutlineLine> unnamed{line(1, "hello", std::nullopt, 1'000)};
    auto values = OutlinePrompt::values(unnamed, "xx", settings);
    EXPECT_EQ(values.at("language"), "an unknown language");
    EXPECT_EQ(values.at("speakers"), "not identified");  // the English word wins over the fallback
    EXPECT_EQ(values.at("transcript"), "[00:00:01] hello");
    values = OutlinePrompt::values(unnamed, "de", settings);
    EXPECT_EQ(values.at("speakers"), "unnamed speakers");
    EXPECT_EQ(values.at("language"), "German");
    const NotesSettings bare(notesFixtures::minimalSettings);
    EXPECT_EQ(OutlinePrompt::values(unnamed, "de", bare).size(), 3u);
}

TEST(OutlinePromptTest, FillScansOnce) {
    const OutlinePrompt::Values values{{"a", "{{b}}"}, {"b", "B"}, {"key_1", "K"}};
    const std::pair<std::string, std::string> cases[] = {
        {"{{a}} and {{b}}", "{{b}} and B"},
        {"{{missing}} {{b}}", "{{missing}} B"},
        {"{{ b }} {{b-c}} {{}}", "{{ b }} {{b-c}} {{}}"},
        {"{{{b}}}", "{B}"},
        {"{{key_1}}{{b}}", "KB"},
        {"{b}} {{b} {{b", "{b}} {{b} {{b"},
        {"\xC3\xA9{{b}}\xF0\x9F\x98\x80",
         "\xC3\xA9"
         "B\xF0\x9F\x98\x80"},
        {"", ""},
    };
    for (const auto& [text, filled] : cases)
        EXPECT_EQ(OutlinePrompt::fill(text, values), filled) << text;
}

TEST(OutlinePromptTest, Questions) {
    const OutlineRun run = notesFixtures::run();
    const NotesSettings settings(run.settings());
    const std::vector<OutlineLine> lines{line(1, "Hi", "A", 0), line(2, "Bye", "B", 5'000)};

    const NotesQuestion direct = OutlinePrompt::direct(run, lines, "de", settings);
    EXPECT_EQ(direct.system, "You write notes.");
    EXPECT_EQ(direct.parts,
              (std::vector<std::string>{"Transcript:\n[00:00:00] A: Hi\n[00:00:05] B: Bye",
                                        "Write notes in German.\n"}));
    EXPECT_TRUE(direct.cacheFirstPart);
    EXPECT_EQ(direct.maxTokens, 2048);
    EXPECT_EQ(direct.user(), direct.parts[0] + "\n\n" + direct.parts[1]);

    const NotesLongRecording plan(10, 5, 1, 77, "Part {{n}}/{{total}} of {{speakers}}:\n{{chunk}}",
                                  "{{total}} facts:\n{{all_stage1_outputs_concatenated}}");
    const auto values = OutlinePrompt::values(lines, "de", settings);
    const NotesQuestion one = OutlinePrompt::stage1(run, plan, {lines[1]}, 2, 3, values);
    EXPECT_EQ(one.parts, (std::vector<std::string>{"Part 2/3 of A, B:\n[00:00:05] B: Bye"}));
    EXPECT_FALSE(one.cacheFirstPart);
    EXPECT_EQ(one.maxTokens, 77);

    const NotesQuestion two = OutlinePrompt::stage2(run, plan, {"- a", "- b"}, values);
    EXPECT_EQ(two.parts,
              (std::vector<std::string>{"2 facts:\n- a\n\n- b", "Write notes in German.\n"}));
    EXPECT_FALSE(two.cacheFirstPart);
    EXPECT_EQ(two.maxTokens, 2048);
}

std::vector<std::vector<std::int64_t>> ordinals(
    const std::vector<std::vector<OutlineLine>>& chunks) {
    std::vector<std::vector<std::int64_t>> result;
    for (const auto& chunk : chunks) {
        auto& numbers = result.emplace_back();
        for (const auto& l : chunk) numbers.push_back(l.ordinal);
    }
    return result;
}

TEST(OutlinePromptTest, Chunks) {
    using Ordinals = std::vector<std::vector<std::int64_t>>;
    struct Case {
        std::string what;
        std::vector<std::int64_t> costs;
        std::int64_t chunk, overlap;
        Ordinals expected;
        std::size_t lines = 4;
    };
    const Case cases[] = {
        {"overlap repeats one line", {5, 5, 5, 5}, 10, 5, {{1, 2}, {2, 3}, {3, 4}}},
        {"no overlap", {5, 5, 5, 5}, 10, 0, {{1, 2}, {3, 4}}},
        {"over-budget line stands alone", {30, 5}, 10, 0, {{1}, {2}}, 2},
        {"overlap never reaches the start", {5, 5, 5, 5}, 20, 19, {{1, 2, 3, 4}}},
        {"overlap of nearly the chunk moves one line at a time",
         {5, 5, 5, 5},
         10,
         9,
         {{1, 2}, {2, 3}, {3, 4}}},
        {"zero-cost lines are repeated with no overlap", {5, 5, 0, 5}, 10, 0, {{1, 2, 3}, {3, 4}}},
        {"fewer costs than lines", {5, 5}, 10, 0, {{1, 2}}},
        {"no costs", {}, 10, 0, {}},
        {"a negative budget takes one line at a time", {1, 1, 1}, -5, 0, {{1}, {2}, {3}}, 3},
        {"huge costs do not overflow",
         {INT64_MAX, INT64_MAX, 1},
         INT64_MAX,
         INT64_MAX - 1,
         {{1}, {2}, {3}},
         3},
    };
    for (const auto& c : cases) {
        std::vector<OutlineLine> lines;
        for (std::size_t i = 0; i < c.lines; ++i) {
            lines.push_back(line(static_cast<std::int64_t>(i + 1), "w"));
        }
        EXPECT_EQ(ordinals(OutlinePrompt::chunks(lines, c.costs, c.chunk, c.overlap)), c.expected)
            << c.what;
    }
}

TEST(OutlinePromptTest, ChunksSkipBlankLines) {
    const std::vector<OutlineLine> lines{line(1, "a"), line(2, " "), line(3, "b"), line(4, "c")};
    EXPECT_EQ(ordinals(OutlinePrompt::chunks(lines, {5, 100, 5, 5}, 10, 0)),
              (std::vector<std::vector<std::int64_t>>{{1, 3}, {4}}));
}

}  // namespace
}  // namespace kavri
