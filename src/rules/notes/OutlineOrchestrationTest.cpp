/*
 * Tests generate with a scripted asker, a measure and a progress recorder. The asker replays
 * answers or throws, and it records each question with its parameters. The measure gives every
 * entry 5 tokens, and the recorder keeps each progress call. With the long settings' threshold of
 * 10, two lines (10 tokens) go direct and three go staged. The cases cover the direct path,
 * retries after failed checks, two failed attempts, three-chunk staging, the choice of path,
 * errors that pass on, checks on the counts, and repair of ill-formed answer bytes.
 */
#include "rules/notes/OutlineOrchestration.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <stdexcept>

#include "rules/KavriRulesError.hpp"
#include "rules/notes/NotesFixtures.hpp"

namespace kavri::outlineorchestrationtest {
namespace {

// Answers from a script, in order, and remembers every question with its parameters.
class ScriptedAsker final : public OutlineAsking {
  public:
    struct Step {
        NotesAnswer answer;
        bool fails = false;
    };
    explicit ScriptedAsker(std::deque<Step> script) : script_(std::move(script)) {}

    NotesAnswer ask(const NotesQuestion& question, const Json& settings) override {
        // The question is recorded before the script is checked, so a question that ends in a
        // throw is still counted.
        asked.push_back({question, settings});
        // Running out of script throws logic_error rather than runtime_error, so asking too often
        // does not satisfy the tests' EXPECT_THROW of runtime_error.
        if (script_.empty()) throw std::logic_error("asked more often than scripted");
        const Step step = script_.front();
        script_.pop_front();
        if (step.fails) throw std::runtime_error("the model is gone");
        return step.answer;
    }

    std::vector<std::pair<NotesQuestion, Json>> asked;

  private:
    std::deque<Step> script_;
};

ScriptedAsker::Step says(std::string text, bool cut = false) {
    // A normal answer: the given text and cut flag, with `fails` false.
    return {{std::move(text), cut}};
}
ScriptedAsker::Step breaks() {
    // A step whose ask throws runtime_error; its answer is never returned.
    return {{}, true};
}

// Long recordings: above 10 tokens, chunks of 10 without overlap.
const std::string longSettings =
    R"({"checks":{"commentary":["hope"]},"values":{"unknownLanguage":"?","unknownSpeakers":"?"},)"
    R"("temperature":0.2,"retry":{"temperature":0.7},"longRecording":{"thresholdTokens":10,)"
    R"("chunkTokens":10,"overlapTokens":0,"maxTokens":50,"stage1":"Part {{n}} of {{total}}:\n{{chunk}}",)"
    R"("stage2Block":"Facts:\n{{all_stage1_outputs_concatenated}}"}})";

// A run with no long-recording plan, so every transcript it gets goes direct.
const OutlineRun directRun = notesFixtures::run({"## Summary"});
const OutlineRun longRun = notesFixtures::run({"## Summary"}, longSettings);
// Passes the checks: it starts with a heading, holds "## Summary" and cites only 00:00:00, which
// every transcript from lines() contains.
const std::string goodNotes = "# Title\n## Summary\n- at 00:00:00 it began";

std::vector<OutlineLine> lines(std::size_t count) {
    std::vector<OutlineLine> result;
    for (std::size_t i = 0; i < count; ++i) {
        const auto n = static_cast<std::int64_t>(i);
        // Line k (from 1) has speaker S0 or S1 in turn, the text "line k", a start of k-1 seconds
        // and no end; lines(3) starts at 00:00:00, 00:00:01 and 00:00:02.
        result.push_back({n + 1, "S" + std::to_string(n % 2), "line " + std::to_string(n + 1),
                          n * 1000, std::nullopt});
    }
    return result;
}

struct Call {
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    std::vector<std::vector<std::string>> measured;
};

OutlineOrchestration::Measure fiveEach(Call& call) {
    // Each call's texts are recorded, and every text costs 5, so a transcript costs 5 times its
    // spoken lines.
    return [&call](const std::vector<std::string>& texts) {
        call.measured.push_back(texts);
        return std::vector<std::int64_t>(texts.size(), 5);
    };
}

OutlineOrchestration::Progress recording(Call& call) {
    return
        [&call](std::int64_t done, std::int64_t total) { call.progress.emplace_back(done, total); };
}

using notesFixtures::refusalOf;
using Progress = std::vector<std::pair<std::int64_t, std::int64_t>>;

TEST(OutlineOrchestrationTest, DirectQuestion) {
    ScriptedAsker asker(
        {says("Here you go:\n" + goodNotes + "\n- at 00:07:00 invented\nI hope this helps")});
    Call call;
    auto transcript = lines(1);
    // A blank line from speaker S9 is dropped before measuring, so measure sees a single entry.
    transcript.insert(transcript.begin(), OutlineLine{0, "S9", "  ", 0, 0});
    const auto notes = OutlineOrchestration::generate(
        transcript, directRun, "de", asker, fiveEach(call), std::nullopt, recording(call));
    EXPECT_EQ(notes, (GeneratedOutline{goodNotes, false, std::nullopt, {}}));
    EXPECT_EQ(call.progress, (Progress{{0, 1}, {1, 1}}));
    EXPECT_EQ(call.measured, (std::vector<std::vector<std::string>>{{"[00:00:00] S0: line 1\n"}}));
    ASSERT_EQ(asker.asked.size(), 1u);
    const auto& [question, settings] = asker.asked[0];
    EXPECT_EQ(question.parts, (std::vector<std::string>{"Transcript:\n[00:00:00] S0: line 1",
                                                        "Write notes in German.\n"}));
    EXPECT_EQ(settings, Json::parse(R"({"temperature":0.2})"));
}

TEST(OutlineOrchestrationTest, CutAnswerThenSecondAttempt) {
    // A first answer marked cut fails with "cut" even though its text would pass; the second
    // passes, so the result is not flagged but keeps the reason.
    ScriptedAsker asker({says(goodNotes, true), says(goodNotes)});
    Call call;
    const auto notes = OutlineOrchestration::generate(
        lines(2), directRun, std::nullopt, asker, fiveEach(call), std::nullopt, recording(call));
    EXPECT_EQ(notes, (GeneratedOutline{goodNotes, false, std::nullopt, {"cut"}}));
    EXPECT_EQ(notes.checksNote(), ", retried (attempt 1: cut)");
    ASSERT_EQ(asker.asked.size(), 2u);
    // The retry repeats the same question; only the request parameters change.
    EXPECT_EQ(asker.asked[0].first, asker.asked[1].first);
    EXPECT_EQ(asker.asked[1].second, Json::parse(R"({"temperature":0.7,"top_p":0.9})"));
    EXPECT_EQ(call.progress, (Progress{{0, 1}, {1, 1}}));
}

TEST(OutlineOrchestrationTest, TwoFailedAttempts) {
    ScriptedAsker kept({says("no heading"), says("# Title\n- no summary")});
    Call call;
    const auto notes = OutlineOrchestration::generate(
        lines(1), directRun, std::nullopt, kept, fiveEach(call), std::nullopt, recording(call));
    // The second answer fails but is not empty, so it is kept, flagged, and both reasons are
    // listed.
    EXPECT_EQ(notes, (GeneratedOutline{"# Title\n- no summary",
                                       true,
                                       std::nullopt,
                                       {"no leading heading", "missing heading ## Summary"}}));
    EXPECT_EQ(call.progress, (Progress{{0, 1}, {1, 1}}));

    // The second answer is only a think block, which cleaning empties, so generate refuses;
    // progress stops at 0 of 1.
    ScriptedAsker empty({says("no heading"), says("<think>hmm</think>")});
    Call second;
    EXPECT_EQ(refusalOf([&] {
                  OutlineOrchestration::generate(lines(1), directRun, std::nullopt, empty,
                                                 fiveEach(second), std::nullopt, recording(second));
              }),
              "the notes model's answer held no notes, twice");
    EXPECT_EQ(second.progress, (Progress{{0, 1}}));
}

TEST(OutlineOrchestrationTest, StagedWithThreeChunks) {
    // Six lines cost 30, above 10, and chunks of 10 hold two lines each, giving three chunks. The
    // stage-one answers test the filters: the invented 00:09:59 bullet and its indented
    // continuation are dropped, the code fence is stripped and the think block is removed. The
    // first stage-two answer is cut, so it is asked again.
    ScriptedAsker asker({says("- 00:00:00 one\n- 00:09:59 invented\n  more"),
                         says("```\n- 00:00:02 two\n```"), says("<think>x</think>- 00:00:05 three"),
                         says("no heading", true), says(goodNotes)});
    Call call;
    const auto notes = OutlineOrchestration::generate(
        lines(6), longRun, std::nullopt, asker, fiveEach(call), std::nullopt, recording(call));
    EXPECT_EQ(notes, (GeneratedOutline{goodNotes, false, std::nullopt, {"cut"}}));
    // Three chunk steps plus stage two make 4; the stage-two retry adds no step.
    EXPECT_EQ(call.progress, (Progress{{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}}));
    ASSERT_EQ(asker.asked.size(), 5u);
    EXPECT_EQ(
        asker.asked[0].first.parts,
        (std::vector<std::string>{"Part 1 of 3:\n[00:00:00] S0: line 1\n[00:00:01] S1: line 2"}));
    EXPECT_EQ(asker.asked[2].first.parts[0].substr(0, 13), "Part 3 of 3:\n");
    for (int i = 0; i < 3; ++i) {
        // Stage-one questions carry the plan's maxTokens of 50 and first-attempt parameters.
        EXPECT_EQ(asker.asked[i].first.maxTokens, 50);
        EXPECT_EQ(asker.asked[i].second, Json::parse(R"({"temperature":0.2})"));
    }
    EXPECT_EQ(
        asker.asked[3].first.parts,
        (std::vector<std::string>{"Facts:\n- 00:00:00 one\n\n- 00:00:02 two\n\n- 00:00:05 three",
                                  "Write notes in ?.\n"}));
    // Stage two uses the run's own maxTokens, not the plan's.
    EXPECT_EQ(asker.asked[3].first.maxTokens, 2048);
    EXPECT_EQ(asker.asked[3].second, Json::parse(R"({"temperature":0.2})"));
    EXPECT_EQ(asker.asked[4].second, Json::parse(R"({"temperature":0.7})"));
}

TEST(OutlineOrchestrationTest, ChoosingThePath) {
    struct Case {
        std::string what;
        const OutlineRun* run;
        std::size_t lineCount;
        std::optional<std::int64_t> limit;
        std::size_t questions;
    };
    // Traces at 5 tokens a line. Two lines cost 10, not above 10, so they go direct with 1
    // question. Three lines cost 15, above 10, so they go staged: chunks of two lines and one
    // line, plus stage two, make 3. A limit of 5 drops both threshold and chunk to 5, so two lines
    // go staged one per chunk, again 3. A limit of 1000 leaves 10. A limit of -1 makes both -1, so
    // three single-line chunks plus stage two make 4.
    const Case cases[] = {
        {"cost equal to the threshold goes direct", &longRun, 2, std::nullopt, 1},
        {"cost above the threshold goes staged", &longRun, 3, std::nullopt, 3},
        {"a smaller limit stages a shorter transcript in smaller chunks", &longRun, 2, 5, 3},
        {"a larger limit changes nothing", &longRun, 2, 1000, 1},
        {"without a plan everything goes direct", &directRun, 20, 1, 1},
        {"a negative limit asks each line on its own", &longRun, 3, -1, 4},
    };
    for (const auto& c : cases) {
        // All questions but the last get a stage-one fact; the last gets the final notes.
        std::deque<ScriptedAsker::Step> script(c.questions - 1, says("- 00:00:00 fact"));
        script.push_back(says(goodNotes));
        ScriptedAsker asker(script);
        Call call;
        EXPECT_EQ(OutlineOrchestration::generate(lines(c.lineCount), *c.run, std::nullopt, asker,
                                                 fiveEach(call), c.limit, recording(call))
                      .markdown,
                  goodNotes)
            << c.what;
        EXPECT_EQ(asker.asked.size(), c.questions) << c.what;
    }
}

TEST(OutlineOrchestrationTest, FailuresPassOnAtOnce) {
    Call call;
    EXPECT_EQ(refusalOf([&] {
                  ScriptedAsker asker({});
                  // A transcript of only white space is refused before measure runs, which the
                  // empty `measured` list then confirms.
                  OutlineOrchestration::generate({OutlineLine{1, "A", " \n", 0, 0}}, directRun,
                                                 std::nullopt, asker, fiveEach(call), std::nullopt,
                                                 recording(call));
              }),
              "the transcript holds no words");
    EXPECT_TRUE(call.measured.empty());

    ScriptedAsker firstFails({breaks()});
    // The asker's own exception passes on unchanged, and generate does not ask again.
    EXPECT_THROW(OutlineOrchestration::generate(lines(1), directRun, std::nullopt, firstFails,
                                                fiveEach(call), std::nullopt, recording(call)),
                 std::runtime_error);
    EXPECT_EQ(firstFails.asked.size(), 1u);

    // A cut answer leads to a second attempt, and that attempt's throw passes on too.
    ScriptedAsker secondFails({says("x", true), breaks()});
    EXPECT_THROW(OutlineOrchestration::generate(lines(1), directRun, std::nullopt, secondFails,
                                                fiveEach(call), std::nullopt, recording(call)),
                 std::runtime_error);

    // The first chunk is answered and the second throws, so progress shows only the first chunk
    // done.
    ScriptedAsker stageOneFails({says("- fact"), breaks()});
    Call staged;
    EXPECT_THROW(OutlineOrchestration::generate(lines(6), longRun, std::nullopt, stageOneFails,
                                                fiveEach(staged), std::nullopt, recording(staged)),
                 std::runtime_error);
    EXPECT_EQ(stageOneFails.asked.size(), 2u);
    EXPECT_EQ(staged.progress, (Progress{{0, 4}, {1, 4}}));
}

TEST(OutlineOrchestrationTest, MeasureIsCheckedAndPassedOn) {
    ScriptedAsker asker({says(goodNotes)});
    auto progress = [](std::int64_t, std::int64_t) {};
    const OutlineOrchestration::Measure throws =
        [](const std::vector<std::string>&) -> std::vector<std::int64_t> {
        throw std::runtime_error("no tokenizer");
    };
    EXPECT_THROW(OutlineOrchestration::generate(lines(2), longRun, std::nullopt, asker, throws,
                                                std::nullopt, progress),
                 std::runtime_error);
    // Too few counts, too many counts, and a negative count are each rejected as an invalid value
    // before any question is asked.
    const std::vector<std::vector<std::int64_t>> unsound{{5}, {5, 5, 5}, {5, -1}};
    for (const auto& counts : unsound) {
        const OutlineOrchestration::Measure answers = [&](const std::vector<std::string>&) {
            return counts;
        };
        EXPECT_EQ(refusalOf([&] {
                      OutlineOrchestration::generate(lines(2), longRun, std::nullopt, asker,
                                                     answers, std::nullopt, progress);
                  }),
                  "<invalid value>");
    }
    EXPECT_TRUE(asker.asked.empty());
}

TEST(OutlineOrchestrationTest, IllFormedAnswerBytesAreReplaced) {
    // The answer ends in a lone UTF-8 lead byte, which is replaced by U+FFFD's bytes; the notes
    // still pass their checks.
    ScriptedAsker asker({says("# Title\n## Summary\n- caf\xC3")});
    Call call;
    const auto notes = OutlineOrchestration::generate(
        lines(1), directRun, std::nullopt, asker, fiveEach(call), std::nullopt, recording(call));
    EXPECT_EQ(notes.markdown, "# Title\n## Summary\n- caf\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kavri::outlineorchestrationtest
