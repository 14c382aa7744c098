/*
 * Drives PhoneOutlineWriter::write through a table of rows. Each row scripts the injected
 * functions and gives the expected outcome or thrown text, plus the level and message start of
 * every log line after the start line. A second test checks what reaches the reader, generate and
 * keeper on success. A third checks which backend ids are admitted.
 */
#include "rules/notes/PhoneOutlineWriter.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/testing/CapturedLog.hpp"
#include "rules/KavriRulesError.hpp"
#include "rules/notes/NotesFixtures.hpp"
#include "rules/openrouter/ScriptedSending.hpp"

namespace kavri::phoneoutlinewritertest {
namespace {

using Level = KavriLog::Level;
using Reason = OpenRouterCallReasons::Outline;
using Cloud = OpenRouterTranscriptionError::Case;
using testing::CapturedLog;

// Thirty-two lowercase hex characters; the log subject shows only "01234567".
const std::string recording = "0123456789abcdef0123456789abcdef";
const std::string cloudBackend = "openrouter:anthropic/claude-haiku-5.5";

// The fields in order are revisionId, lines, recordingLanguage, speakersRevisionId and
// speakersSha256.
PhoneOutlineTranscript transcript() {
    return PhoneOutlineTranscript{"rev-7",
                                  {{1, "Speaker 1", "We ship on Friday.", 0, 2000}},
                                  "de",
                                  "speakers-3",
                                  std::string(64, 'c')};
}

GeneratedOutline notes() {
    GeneratedOutline outline;
    // "## Summary" is 10 characters, the newline is 1 and "über" is 4, giving 15. The ü takes two
    // UTF-8 bytes, so the end line's "15 characters" shows that graphemes are counted and not
    // bytes.
    outline.markdown = "## Summary\nüber";  // 15 characters, 16 bytes
    // A failure entry makes the end line carry the checks note, which the saved row expects as
    // "retried (attempt 1: cut)".
    outline.failures = {"cut"};
    return outline;
}

// One scripted write: what the functions do, and what the writer answers and logs.
struct Row {
    std::string what;
    // The defaults describe a write that succeeds; each row changes only what it tests.
    std::string recordingId = recording;
    std::string backendId = cloudBackend;
    bool recordingActive = false;
    std::function<std::optional<PhoneOutlineTranscript>()> read = [] { return transcript(); };
    std::function<GeneratedOutline()> generate = [] { return notes(); };
    bool keepingFails = false;
    // The outcome, or the sentence of the refusal / the text of the error passed on.
    std::optional<PhoneOutlineOutcome> outcome = std::nullopt;
    std::string thrown = {};
    // Each line after the start line: its level and the start of its message.
    std::vector<std::pair<Level, std::string>> lines = {};
    // Set for rows refused before the start line, where no line at all may be captured.
    bool logsNothing = false;
};

// The lambda throws a copy of the captured error, so the writer sees its real type and can
// classify it by dynamic_cast.
template <typename Error>
std::function<GeneratedOutline()> failing(Error error) {
    return [error]() -> GeneratedOutline { throw error; };
}

std::vector<Row> rows() {
    const std::string subject = "notes for recording 01234567";
    const auto failed = PhoneOutlineOutcome::failed(Reason::failed);
    // Cloud errors other than cancellation are logged at error level and map to the given reason.
    const auto cloudRow = [&](std::string what, Cloud kind, Reason reason) {
        Row row{what};
        row.generate = failing(OpenRouterTranscriptionError(kind));
        row.outcome = PhoneOutlineOutcome::failed(reason);
        row.lines = {{Level::error, subject + " fail: OpenRouterTranscriptionError("}};
        return row;
    };
    std::vector<Row> table;
    // Upper-case hex is refused even though it has the right length, and nothing is logged.
    Row upper{"upper-case identifier"};
    upper.recordingId = "0123456789ABCDEF0123456789ABCDEF";
    upper.thrown = "the recording identifier to write an output for is not 32 lowercase hex";
    upper.logsNothing = true;
    table.push_back(upper);

    Row local{"local backend"};
    local.backendId = "local:llama-3.2-3b";
    local.thrown = "the notes backend is not one the phone admits";
    local.logsNothing = true;
    table.push_back(local);

    // No transcript is read when a recording runs; only a warning follows the start line.
    Row running{"recording running"};
    running.recordingActive = true;
    running.outcome = failed;
    running.lines = {{Level::warning, subject + " refused: a recording runs"}};
    table.push_back(running);

    Row unreadable{"transcript unreadable"};
    unreadable.read = []() -> std::optional<PhoneOutlineTranscript> {
        throw std::runtime_error("disk gone");
    };
    unreadable.outcome = failed;
    // The reader's exception text comes after the colon, so only the prefix is compared.
    unreadable.lines = {{Level::error, subject + " fail: the transcript does not read: "}};
    table.push_back(unreadable);

    Row absent{"transcript absent"};
    absent.read = [] { return std::nullopt; };
    absent.outcome = failed;
    absent.lines = {{Level::error, subject + " fail: it has no transcript"}};
    table.push_back(absent);

    Row empty{"transcript empty"};
    empty.read = [] {
        auto read = transcript();
        read.lines.clear();
        return std::optional(read);
    };
    empty.outcome = failed;
    empty.lines = {{Level::error, subject + " fail: the transcript has no lines"}};
    table.push_back(empty);

    // Cancellation is logged at info, not error, and shows the generic failed reason.
    Row stopped{"stopped by the person"};
    stopped.generate = failing(OpenRouterTranscriptionError(Cloud::cancelled));
    stopped.outcome = failed;
    stopped.lines = {{Level::info, subject + " stopped by the person"}};
    table.push_back(stopped);

    // Both key cases show the same key reason, while a failed request maps to the generic one.
    table.push_back(cloudRow("key rejected", Cloud::keyRejected, Reason::key));
    table.push_back(cloudRow("key missing", Cloud::keyMissing, Reason::key));
    table.push_back(cloudRow("no credit", Cloud::noCredit, Reason::noCredit));
    table.push_back(cloudRow("no endpoint", Cloud::noEndpoint, Reason::noEndpoint));
    table.push_back(cloudRow("request failed", Cloud::requestFailed, Reason::failed));

    Row format{"reply format refused"};
    format.generate = failing(OpenRouterReplyFormatRefused());
    format.outcome = failed;
    format.lines = {{Level::error, subject + " fail: OpenRouterReplyFormatRefused("}};
    table.push_back(format);

    Row rules{"rules refusal"};
    rules.generate = failing(KavriRulesError::refused("the transcript holds no words"));
    rules.outcome = failed;
    rules.lines = {{Level::error, subject + " fail: KavriRulesError("}};
    table.push_back(rules);

    // An unknown error is logged and then rethrown, so no outcome is returned.
    Row other{"other error rethrown"};
    other.generate = failing(std::runtime_error("engine crashed"));
    other.thrown = "engine crashed";
    other.lines = {{Level::error, subject + " fail: "}};
    table.push_back(other);

    // The keeper's failure propagates with no line after the start line, and nothing is counted as
    // kept or written.
    Row keeping{"keeping fails unlogged"};
    keeping.keepingFails = true;
    keeping.thrown = "store full";
    table.push_back(keeping);

    Row saved{"saved"};
    saved.outcome = PhoneOutlineOutcome::saved();
    saved.lines = {{Level::info, subject + " end, 15 characters, retried (attempt 1: cut), prompt "
                                           "kavri.outline-prompt.v13"}};
    table.push_back(saved);
    return table;
}

// Each row gets a fresh log capture and fresh kept and written lists, so rows cannot see each
// other's lines or records.
TEST(PhoneOutlineWriterTest, Outcomes) {
    const OutlineRun run = notesFixtures::run();
    // The format comes from the fixture run's formatID.
    const std::string start = "notes start, recording 01234567, format kavri.meeting";
    for (const Row& row : rows()) {
        CapturedLog log;
        std::vector<PhoneOutlineKept> kept;
        std::vector<std::string> written;
        const PhoneOutlineWriter writer{
            "outline",
            row.backendId,
            [&] { return row.recordingActive; },
            [&](const std::string&) { return row.read(); },
            [&](const std::vector<OutlineLine>&, const OutlineRun&,
                const std::optional<std::string>&) { return row.generate(); },
            [&](const PhoneOutlineKept& notes) {
                // Throwing before push_back leaves kept empty for the keeping row.
                if (row.keepingFails) throw std::runtime_error("store full");
                kept.push_back(notes);
            },
            [&](const std::string& id) { written.push_back(id); }};

        std::optional<PhoneOutlineOutcome> outcome;
        std::string thrown;
        try {
            outcome = writer.write(row.recordingId, run);
        } catch (const KavriRulesError& error) {
            thrown = error.sentence().value_or("");
        } catch (const std::exception& error) {
            thrown = error.what();
        }
        EXPECT_EQ(outcome, row.outcome) << row.what;
        EXPECT_EQ(thrown, row.thrown) << row.what;
        // Notes are kept only when the row expects a saved outcome, and written is called exactly
        // as often as the keeper accepted.
        EXPECT_EQ(kept.size(), row.outcome && row.outcome->isSaved() ? 1u : 0u) << row.what;
        EXPECT_EQ(written.size(), kept.size()) << row.what;

        const auto lines = log.captured();
        if (row.logsNothing) {
            EXPECT_TRUE(lines.empty()) << row.what;
            continue;
        }
        // The start line plus exactly the row's lines; any extra line fails the row.
        ASSERT_EQ(lines.size(), row.lines.size() + 1) << row.what;
        EXPECT_EQ(lines[0].message, start) << row.what;
        for (std::size_t i = 0; i < row.lines.size(); ++i) {
            const auto& line = lines[i + 1];
            EXPECT_EQ(line.area, "outline") << row.what;
            EXPECT_EQ(line.level, row.lines[i].first) << row.what;
            // rfind with position 0 matches only at the start, so this is a starts-with test on
            // the message.
            EXPECT_EQ(line.message.rfind(row.lines[i].second, 0), 0u)
                << row.what << ": " << line.message;
        }
    }
}

// Checks that the reader gets the full identifier and that generate gets the transcript's lines,
// the same run and the recording's language. It also checks that the kept record pairs those with
// the backend, the revisions, the prompt hash and version, and the unchanged notes.
TEST(PhoneOutlineWriterTest, KeptFields) {
    CapturedLog log;
    const OutlineRun run = notesFixtures::run();
    std::optional<PhoneOutlineKept> kept;
    std::vector<OutlineLine> linesGiven;
    std::optional<std::string> languageGiven;
    std::vector<std::string> written;
    const PhoneOutlineWriter writer{
        "outline",
        cloudBackend,
        [] { return false; },
        [](const std::string& id) {
            EXPECT_EQ(id, recording);
            return std::optional(transcript());
        },
        [&](const std::vector<OutlineLine>& lines, const OutlineRun& given,
            const std::optional<std::string>& language) {
            EXPECT_EQ(given, run);
            linesGiven = lines;
            languageGiven = language;
            return notes();
        },
        [&](const PhoneOutlineKept& notes) { kept = notes; },
        [&](const std::string& id) { written.push_back(id); }};
    EXPECT_EQ(writer.write(recording, run), PhoneOutlineOutcome::saved());
    EXPECT_EQ(linesGiven, transcript().lines);
    EXPECT_EQ(languageGiven, "de");
    const PhoneOutlineKept expected{
        recording,    "kavri.meeting",      cloudBackend,       "rev-7",
        "speakers-3", std::string(64, 'c'), run.promptSHA256(), "kavri.outline-prompt.v13",
        notes()};
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(written, std::vector{recording});
}

// The prefix must match in lower case, and the model part may not be empty, contain a space or run
// to 257 characters.
TEST(PhoneOutlineWriterTest, AdmittedBackends) {
    const std::pair<std::string, bool> cases[] = {
        {"openrouter:anthropic/claude-haiku-5.5", true},
        {"openrouter:", false},
        {"openrouter:has space", false},
        {"local:llama-3.2-3b", false},
        {"OpenRouter:a/b", false},
        {"openrouter:" + std::string(257, 'm'), false},
    };
    for (const auto& [backend, admitted] : cases) {
        EXPECT_EQ(PhoneOutlineWriter::admits(backend), admitted) << backend;
    }
}

}  // namespace
}  // namespace kavri::phoneoutlinewritertest
