#include "rules/notes/OutlinePromptChecks.hpp"

#include <gtest/gtest.h>

#include "rules/notes/GeneratedOutline.hpp"
#include "rules/notes/NotesFixtures.hpp"

namespace kavri {
namespace {

TEST(OutlinePromptChecksTest, LineBreaks) {
    EXPECT_EQ(OutlinePrompt::lineBreaksAsNewlines("a\r\nb\rc\r\r\nd\n\re"), "a\nb\nc\n\nd\n\ne");
}

TEST(OutlinePromptChecksTest, Stripped) {
    const std::pair<std::string, std::string> cases[] = {
        {"<think>a</think>\n# T\n<think>b</think>x", "# T\nx"},
        {"</think># T", "</think># T"},
        {"<think>only thinking</think>", ""},
        {"# T <think>unclosed", "# T <think>unclosed"},
        {"<thi<think>x</think>nk>y</think># T", "# T"},
        {"<think>a<think>b</think>c</think>d", "c</think>d"},
        {"  \xE3\x80\x80# T\r\n[end of text]\n", "# T"},
        {"# T [end of text] [end of text]", "# T [end of text]"},
        {"```markdown\n# T\n- a\n```  \t", "# T\n- a"},
        {"```\n# T\n``` x", "```\n# T\n``` x"},
        {"```\n```", ""},
        {"```", "```"},
        {"```md\n\n# T\n\n```", "\n# T\n"},
    };
    for (const auto& [answer, result] : cases)
        EXPECT_EQ(OutlinePrompt::stripped(answer), result) << answer;
}

TEST(OutlinePromptChecksTest, Clean) {
    const std::vector<std::string> commentary{"hope", "let me know"};
    const std::pair<std::string, std::string> cases[] = {
        {"Sure! Here are your notes:\n# T\n- a", "# T\n- a"},
        {"# T\n- a\n\nI HOPE this helps!\n  \nLet me know if...\n", "# T\n- a"},
        {"# T\n- we hope to ship\n- b", "# T\n- we hope to ship\n- b"},
        {"No heading here\nI hope this helps", "No heading here\nI hope this helps"},
        {"#T\n## A\nhope", "#T\n## A\nhope"},
        {"# hope", ""},
        {"<think>plan</think>\n```\nintro\n# T\n- a\n```", "# T\n- a"},
    };
    for (const auto& [answer, result] : cases) {
        EXPECT_EQ(OutlinePrompt::clean(answer, commentary), result) << answer;
    }
    // An empty commentary word would match every line; it matches none.
    EXPECT_EQ(OutlinePrompt::clean("# T\n- a", {""}), "# T\n- a");
}

TEST(OutlinePromptChecksTest, Timestamps) {
    using Stamps = std::vector<std::string>;
    EXPECT_EQ(OutlinePrompt::timestamps("at 00:01:30 and 01:02:03."),
              (Stamps{"00:01:30", "01:02:03"}));
    EXPECT_EQ(OutlinePrompt::timestamps("100:00:00"), Stamps{});
    EXPECT_EQ(OutlinePrompt::timestamps("00:00:001"), Stamps{});
    EXPECT_EQ(OutlinePrompt::timestamps("00:00:00:00:00"), (Stamps{"00:00:00"}));
    EXPECT_EQ(OutlinePrompt::timestamps("\xC3\xA9"
                                        "12:34:56\xC3\xA9"),
              (Stamps{"12:34:56"}));
    EXPECT_EQ(OutlinePrompt::timestamps("1:2:3 00:00"), Stamps{});
}

TEST(OutlinePromptChecksTest, KeepingKnownMoments) {
    const std::set<std::string> moments{"00:00:00", "00:01:30"};
    const std::pair<std::string, std::string> cases[] = {
        {"# T\n- at 00:01:30 a\n- at 00:02:00 b\n  more about b\n- c", "# T\n- at 00:01:30 a\n- c"},
        {"# T\nAt 00:09:09 prose stays\n* 00:09:09 goes", "# T\nAt 00:09:09 prose stays"},
        {"- a\n  cites 00:09:09\n- b", "- b"},
        {"- 00:00:00 a\n\n  00:09:09 after a blank line",
         "- 00:00:00 a\n\n  00:09:09 after a blank line"},
        {"  - 00:09:09 indented bullet\n-no space 00:09:09", "-no space 00:09:09"},
        {"- 00:00:00 and 00:01:30", "- 00:00:00 and 00:01:30"},
        {"", ""},
    };
    for (const auto& [text, kept] : cases) {
        EXPECT_EQ(OutlinePrompt::keepingKnownMoments(text, moments), kept) << text;
    }
}

TEST(OutlinePromptChecksTest, Failures) {
    const OutlineRun run = notesFixtures::run({"## Summary", "## Actions"});
    const OutlineRun alternatives = notesFixtures::run({"## Summary||## Overview"});
    const OutlineRun prose = notesFixtures::run({"# Title", "Summary"});
    const OutlineRun none = notesFixtures::run({});
    struct Case {
        const OutlineRun* run;
        std::string text;
        bool cut;
        std::optional<std::string> failure;
    };
    const Case cases[] = {
        {&run, "# T\n## Summary\n## Actions", true, "cut"},
        {&run, "## Summary\n## Actions", false, "no leading heading"},
        {&run, "#T\n## Summary", false, "no leading heading"},
        {&run, "# T\r\n## Summary\r\n## Actions now", false, std::nullopt},
        {&run, "# T\n## Summary\n- a", false, "missing heading ## Actions"},
        {&run, "# Titel\n## Zusammenfassung\n## Aufgaben", false, std::nullopt},
        {&run, "# Titel\n## Zusammenfassung", false, "missing heading ## Actions"},
        {&run, "# Titel\n### Eins\n### Zwei", false, "missing heading ## Summary"},
        {&alternatives, "# T\n## Overview", false, std::nullopt},
        {&alternatives, "# T\n## Other", false, std::nullopt},
        {&alternatives, "# T\n- only bullets", false, "missing heading ## Summary||## Overview"},
        {&prose, "# T\nSome prose.", false, std::nullopt},
        {&prose, "# T\n- bullet\n  # not", false, "missing heading Summary"},
        {&none, "# T", false, std::nullopt},
        {&none, "", false, "no leading heading"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OutlinePrompt::failure(c.text, *c.run, c.cut), c.failure) << c.text;
        EXPECT_EQ(OutlinePrompt::passes(c.text, *c.run, c.cut), !c.failure.has_value()) << c.text;
    }
}

TEST(OutlinePromptChecksTest, PartialUseIgnoresTitleAndBareHeadings) {
    // "# T" and "## " say nothing of their own, so an answer that only shares them used no heading
    // literally and is judged by its structure.
    const OutlineRun run = notesFixtures::run({"# T", "## ||## Actions", "## Summary"});
    EXPECT_EQ(OutlinePrompt::failure("# T\n## Eins\n## Zwei", run, false), std::nullopt);
    EXPECT_EQ(OutlinePrompt::failure("# T\n## Eins", run, false), "missing heading ## Summary");
}

TEST(OutlinePromptChecksTest, ChecksNote) {
    struct Case {
        GeneratedOutline outline;
        std::string note;
    };
    const Case cases[] = {
        {{"# T", false, std::nullopt, {}}, ""},
        {{"# T", false, std::nullopt, {"cut"}}, ", retried (attempt 1: cut)"},
        {{"# T", true, std::nullopt, {}}, ", format warning"},
        {{"x", true, std::nullopt, {"cut", "no leading heading"}},
         ", format warning (attempt 1: cut; attempt 2: no leading heading)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.outline.checksNote(), c.note);
    const GeneratedOutline outline{"# T", false, std::nullopt, {}};
    EXPECT_EQ(outline.ranOn(TranscriptionEngineDevice::gpuThenCpu).device,
              TranscriptionEngineDevice::gpuThenCpu);
    EXPECT_EQ(outline.ranOn(TranscriptionEngineDevice::cpu).ranOn(std::nullopt), outline);
}

}  // namespace
}  // namespace kavri
