/*
 * Drives OpenRouterCall::send through ScriptedSending, which replies or throws from a script of
 * steps and records the bodies it was sent. The call helper passes a pause that only records its
 * seconds, so no test sleeps except the real wait test. Each test captures the log and checks the
 * outcome, the pauses, the number of sends and the exact log lines. Tables cover the status rules,
 * the errors thrown by the sender, the raw values and reasons of every case, and the key and model
 * shapes. One test cancels from a second thread to show that wait stops early.
 */
#include "rules/openrouter/OpenRouterCall.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "logging/testing/CapturedLog.hpp"
#include "rules/openrouter/ScriptedSending.hpp"

namespace kavri::openroutercalltest {
namespace {

using testing::CapturedLog;
using testing::ScriptedSending;
using Case = OpenRouterTranscriptionError::Case;
using Level = KavriLog::Level;

// The tests check that this same body is sent unchanged on every attempt.
const std::string body = "{\"model\":\"m\"}";

// Only the exact body "ok" is readable; "{}", "x" and the empty body all count as unreadable
// answers.
std::optional<std::string> readOk(std::string_view answer) {
    if (answer != "ok") return std::nullopt;
    return std::string(answer);
}

// The outcome of one call: the result, the error case, or "format" for a refused format.
struct Outcome {
    std::string result;
    std::optional<Case> error;
    // Kept apart from error, because OpenRouterReplyFormatRefused is no
    // OpenRouterTranscriptionError.
    bool formatRefused = false;
};

struct CallRun {
    Outcome outcome;
    // Each pause the loop asked for, in order. Because the pause passed in is not empty,
    // OpenRouterCall::wait never runs here.
    std::vector<double> pauses;
};

// The default refusesFormat is empty and refuses nothing. Only the two error types are caught; any
// other exception escapes and fails the test.
CallRun call(ScriptedSending& sending, const OpenRouterCall::FormatTest& refusesFormat = {}) {
    CallRun run;
    const OpenRouterCall::Pause pause = [&](double seconds) { run.pauses.push_back(seconds); };
    try {
        run.outcome.result =
            OpenRouterCall::send<std::string>(body, sending, pause, refusesFormat, readOk);
    } catch (const OpenRouterTranscriptionError& error) {
        run.outcome.error = error.kind();
    } catch (const OpenRouterReplyFormatRefused&) {
        run.outcome.formatRefused = true;
    }
    return run;
}

// Two 503 replies give pauses of 1.0 and 2.0 s, and the third reply is read. pauseChecks is
// expected to be 3, one for each attempt.
TEST(OpenRouterCallTest, PausesOneThenTwoSecondsAfterServerErrorsAndReturnsTheReading) {
    CapturedLog log;
    ScriptedSending sending({ScriptedSending::reply(503), ScriptedSending::reply(503),
                             ScriptedSending::reply(200, "ok")});
    const CallRun run = call(sending);
    EXPECT_EQ(run.outcome.result, "ok");
    EXPECT_EQ(run.pauses, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(sending.bodies, std::vector<std::string>(3, body));
    EXPECT_EQ(sending.pauseChecks, 3);
    EXPECT_EQ(
        log.messages(Level::info),
        (std::vector<std::string>{"waits 1.0 s before attempt 2", "waits 2.0 s before attempt 3"}));
    EXPECT_EQ(log.messages(Level::warning),
              (std::vector<std::string>{"attempt 1: HTTP 503", "attempt 2: HTTP 503"}));
    EXPECT_EQ(log.messages(Level::debug),
              (std::vector<std::string>{"attempt 1 of 3", "attempt 2 of 3", "attempt 3 of 3"}));
    for (const auto& line : log.captured()) EXPECT_EQ(line.area, "cloud");
}

// A 200 reply never sets a pause, because only 429 and 5xx are paused. So three unreadable answers
// fail at once, with one warning each.
TEST(OpenRouterCallTest, ThreeUnreadableAnswersFailWithoutAPause) {
    CapturedLog log;
    ScriptedSending sending({ScriptedSending::reply(200, "{}"), ScriptedSending::reply(200, "x"),
                             ScriptedSending::reply(200, "")});
    const CallRun run = call(sending);
    EXPECT_EQ(run.outcome.error, Case::requestFailed);
    EXPECT_TRUE(run.pauses.empty());
    EXPECT_EQ(sending.bodies.size(), 3u);
    EXPECT_EQ(log.messages(Level::warning),
              (std::vector<std::string>{"attempt 1: the answer could not be read",
                                        "attempt 2: the answer could not be read",
                                        "attempt 3: the answer could not be read"}));
    EXPECT_EQ(log.messages(Level::error),
              std::vector<std::string>{"no usable answer after 3 attempts"});
}

TEST(OpenRouterCallTest, StatusRules) {
    // Invalid bytes surround the phrase; the repaired body still holds it in mixed case, so a 404
    // with this body is noEndpoint.
    const std::string invalidUtf8 = "\xFF\xFE no endpoints FOUND \xC3";
    // Each row replies with the same status and body three times. Notable rows: a 401 with the
    // endpoint text is keyRejected, because the status is tested first. A 500 with that text only
    // retries, because the text counts on 400 and 404 alone. "Response_Format" and a 404 are not
    // format refusals. A 600 is retried without a pause, and a 201 never reaches the reader.
    const struct {
        std::int64_t status;
        std::string body;
        bool formatTest;  // refusesFormat is OpenRouterReplyFormatRefused::isSaid
        std::optional<Case> error;
        bool formatRefused;
        // How many bodies were sent before the call ended: 1 for a final outcome, 3 when every
        // attempt failed.
        std::size_t sends;
        std::vector<double> pauses;
        std::string errorLine;  // the first error line
    } rows[] = {
        {401, "", false, Case::keyRejected, false, 1, {}, "OpenRouter refused the key: HTTP 401"},
        {401,
         "No endpoints found",
         true,
         Case::keyRejected,
         false,
         1,
         {},
         "OpenRouter refused the key: HTTP 401"},
        {402, "", false, Case::noCredit, false, 1, {}, "OpenRouter has no credit left: HTTP 402"},
        {400,
         "{\"error\":\"No endpoints found matching your data policy\"}",
         true,
         Case::noEndpoint,
         false,
         1,
         {},
         "OpenRouter has no endpoint that keeps nothing: HTTP 400"},
        {404,
         "no endpoints found",
         false,
         Case::noEndpoint,
         false,
         1,
         {},
         "OpenRouter has no endpoint that keeps nothing: HTTP 404"},
        {404,
         "NO ENDPOINTS FOUND",
         false,
         Case::noEndpoint,
         false,
         1,
         {},
         "OpenRouter has no endpoint that keeps nothing: HTTP 404"},
        {404,
         invalidUtf8,
         false,
         Case::noEndpoint,
         false,
         1,
         {},
         "OpenRouter has no endpoint that keeps nothing: HTTP 404"},
        {500,
         "No endpoints found",
         false,
         Case::requestFailed,
         false,
         3,
         {1.0, 2.0},
         "no usable answer after 3 attempts"},
        {404,
         "model not found",
         false,
         Case::requestFailed,
         false,
         3,
         {},
         "no usable answer after 3 attempts"},
        {400, "unsupported response_format", true, std::nullopt, true, 1, {}, ""},
        {400,
         "unsupported response_format",
         false,
         Case::requestFailed,
         false,
         3,
         {},
         "no usable answer after 3 attempts"},
        {400,
         "unsupported Response_Format",
         true,
         Case::requestFailed,
         false,
         3,
         {},
         "no usable answer after 3 attempts"},
        {404,
         "unsupported response_format",
         true,
         Case::requestFailed,
         false,
         3,
         {},
         "no usable answer after 3 attempts"},
        {429,
         "",
         false,
         Case::requestFailed,
         false,
         3,
         {1.0, 2.0},
         "no usable answer after 3 attempts"},
        {599,
         "",
         false,
         Case::requestFailed,
         false,
         3,
         {1.0, 2.0},
         "no usable answer after 3 attempts"},
        {600, "", false, Case::requestFailed, false, 3, {}, "no usable answer after 3 attempts"},
        {201, "ok", false, Case::requestFailed, false, 3, {}, "no usable answer after 3 attempts"},
    };
    // SCOPED_TRACE names the failing row by its status and body.
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
        CapturedLog log;
        ScriptedSending sending(
            std::vector<ScriptedSending::Step>(3, ScriptedSending::reply(row.status, row.body)));
        const CallRun run = call(sending, row.formatTest ? OpenRouterReplyFormatRefused::isSaid
                                                         : OpenRouterCall::FormatTest{});
        EXPECT_EQ(run.outcome.error, row.error);
        EXPECT_EQ(run.outcome.formatRefused, row.formatRefused);
        EXPECT_EQ(sending.bodies.size(), row.sends);
        EXPECT_EQ(run.pauses, row.pauses);
        const auto errors = log.messages(Level::error);
        // Only the format-refused row has no error line; it logs one info line instead.
        if (row.errorLine.empty()) {
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(log.messages(Level::info),
                      std::vector<std::string>{"the model takes no such reply format"});
        } else {
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors.front(), row.errorLine);
        }
    }
}

// Only keyMissing and cancelled pass through as they are. requestRefused ends the call as
// requestFailed after one send. Every other thrown error, whether of this type or not, uses up all
// three attempts with no pause and no warning, because warnings are logged only for replies.
TEST(OpenRouterCallTest, SenderErrors) {
    const struct {
        ScriptedSending::Step thrown;
        Case expected;
        std::size_t sends;
    } rows[] = {
        {ScriptedSending::throwing(OpenRouterTranscriptionError(Case::requestRefused)),
         Case::requestFailed, 1},
        {ScriptedSending::throwing(OpenRouterTranscriptionError(Case::keyMissing)),
         Case::keyMissing, 1},
        {ScriptedSending::throwing(OpenRouterTranscriptionError(Case::cancelled)), Case::cancelled,
         1},
        {ScriptedSending::throwing(OpenRouterTranscriptionError(Case::keyRejected)),
         Case::requestFailed, 3},
        {ScriptedSending::throwing(OpenRouterTranscriptionError(Case::noCredit)),
         Case::requestFailed, 3},
        {ScriptedSending::throwing(std::runtime_error("connection reset")), Case::requestFailed, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(OpenRouterTranscriptionError::rawValue(row.expected));
        CapturedLog log;
        ScriptedSending sending(std::vector<ScriptedSending::Step>(3, row.thrown));
        const CallRun run = call(sending);
        EXPECT_EQ(run.outcome.error, row.expected);
        EXPECT_EQ(sending.bodies.size(), row.sends);
        EXPECT_TRUE(run.pauses.empty());
        EXPECT_TRUE(log.messages(Level::warning).empty());
    }
    // The requestRefused case also logs its own error line; it is checked alone so that the loop's
    // rows stay free of log details.
    CapturedLog log;
    ScriptedSending refused(
        {ScriptedSending::throwing(OpenRouterTranscriptionError(Case::requestRefused))});
    call(refused);
    EXPECT_EQ(log.messages(Level::error),
              std::vector<std::string>{"the cloud service refused the request"});
}

TEST(OpenRouterCallTest, CancellationIsTestedBeforeEveryAttempt) {
    CapturedLog log;
    // Cancelled before the call: one job pause check happens, then the cancellation test stops it
    // before any body is sent.
    ScriptedSending already({ScriptedSending::reply(200, "ok")});
    already.cancelled = true;
    EXPECT_EQ(call(already).outcome.error, Case::cancelled);
    EXPECT_TRUE(already.bodies.empty());
    EXPECT_EQ(already.pauseChecks, 1);

    // Cancelled while pausing after a 503: the next attempt is not sent.
    ScriptedSending during({ScriptedSending::reply(503), ScriptedSending::reply(200, "ok")});
    std::optional<Case> error;
    try {
        OpenRouterCall::send<std::string>(
            body, during, [&](double) { during.cancelled = true; }, {}, readOk);
    } catch (const OpenRouterTranscriptionError& thrown) {
        error = thrown.kind();
    }
    EXPECT_EQ(error, Case::cancelled);
    EXPECT_EQ(during.bodies.size(), 1u);
}

// Cancelled from another thread once the wait has begun polling.
class CancelledWhileWaiting : public ScriptedSending {
  public:
    // Counts each poll and records whether that poll saw the cancellation. The fields are atomic
    // because the canceller thread reads polls while the waiting thread writes them.
    bool isCancelled() const override {
        ++polls;
        lastPollSawCancel = cancelled.load();
        return lastPollSawCancel;
    }
    mutable std::atomic<int> polls{0};
    mutable std::atomic<bool> lastPollSawCancel{false};
};

TEST(OpenRouterCallTest, ACancelEndsARealWaitEarly) {
    CancelledWhileWaiting sending;
    std::thread canceller([&] {
        while (sending.polls.load() < 2) std::this_thread::yield();
        sending.cancelled = true;
    });
    // A 2 s wait that returns on the cancellation, within one slice of at most 200 ms after it.
    OpenRouterCall::wait(2.0, sending);
    canceller.join();
    // The wait ended on the cancellation, not on its deadline.
    EXPECT_TRUE(sending.lastPollSawCancel.load());

    CancelledWhileWaiting notCancelled;
    // With no cancel, a 0.01 s wait polls once, sleeps about 10 ms and polls again before it sees
    // the deadline, so at least two polls.
    OpenRouterCall::wait(0.01, notCancelled);
    EXPECT_FALSE(notCancelled.lastPollSawCancel.load());
    EXPECT_GE(notCancelled.polls.load(), 2);
}

// The rows follow the case order. code() must equal the row index, because the constructor passes
// the enum value as the code. Each raw value and reason must also round-trip through its
// fromRawValue.
TEST(OpenRouterCallTest, ErrorsCarryThePhoneCodesAndTheReasonsTheAppShows) {
    using Reasons = OpenRouterCallReasons;
    const struct {
        Case kind;
        const char* raw;
        const char* outline;
        const char* speaker;
    } rows[] = {
        {Case::keyMissing, "openrouter_key_missing", "openrouterKey", "openRouterKeyMissing"},
        {Case::keyRejected, "openrouter_key_rejected", "openrouterKey", "openRouterKeyRejected"},
        {Case::requestFailed, "openrouter_request_failed", "failed", "processingFailed"},
        {Case::cancelled, "openrouter_cancelled", "failed", "processingFailed"},
        {Case::recordingTooLong, "openrouter_recording_too_long", "failed", "processingFailed"},
        {Case::requestRefused, "openrouter_request_refused", "failed", "processingFailed"},
        {Case::noCredit, "openrouter_no_credit", "openrouterNoCredit", "openRouterNoCredit"},
        {Case::noEndpoint, "openrouter_no_endpoint", "openrouterNoEndpoint",
         "openRouterNoEndpoint"},
    };
    ASSERT_EQ(std::size(rows), OpenRouterTranscriptionError::allCases.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        const OpenRouterTranscriptionError error(row.kind);
        EXPECT_EQ(OpenRouterTranscriptionError::allCases[i], row.kind);
        EXPECT_EQ(error.rawValue(), row.raw);
        EXPECT_EQ(error.stageFailureCode(), row.raw);
        EXPECT_EQ(error.code(), static_cast<int>(i));
        EXPECT_EQ(OpenRouterTranscriptionError::fromRawValue(row.raw), row.kind);
        EXPECT_EQ(Reasons::rawValue(Reasons::outline(error)), row.outline);
        EXPECT_EQ(Reasons::rawValue(Reasons::speaker(error)), row.speaker);
        EXPECT_EQ(Reasons::outlineFromRawValue(row.outline), Reasons::outline(error));
        EXPECT_EQ(Reasons::speakerFromRawValue(row.speaker), Reasons::speaker(error));
    }
    // Matching is exact: a raw value in upper case or with a trailing space finds no case.
    EXPECT_EQ(OpenRouterTranscriptionError::fromRawValue("OPENROUTER_KEY_MISSING"), std::nullopt);
    EXPECT_EQ(OpenRouterTranscriptionError::fromRawValue("openrouter_key_missing "), std::nullopt);
    EXPECT_EQ(OpenRouterTranscriptionError(Case::noCredit).description(), "noCredit");
    EXPECT_EQ(Reasons::outline(std::runtime_error("x")), Reasons::Outline::failed);
    // A format refusal is no OpenRouterTranscriptionError, so it gets the fallback reason.
    EXPECT_EQ(Reasons::speaker(OpenRouterReplyFormatRefused()), Reasons::Speaker::processingFailed);
    // The outline and speaker raw values differ in the case of one letter, so neither parser
    // accepts the other's spelling.
    EXPECT_EQ(Reasons::outlineFromRawValue("openRouterKey"), std::nullopt);
    EXPECT_EQ(Reasons::speakerFromRawValue("openrouterKeyMissing"), std::nullopt);
}

// Covers the bounds of 19 and 20 bytes and of 256 and 257 bytes. Rejected bytes are a space, a
// tab, DEL and a two-byte sequence above 0x7E. The empty text fails both tests, and one byte is a
// model but no key.
TEST(OpenRouterCallTest, KeyAndModelShapes) {
    const std::string printable = "!~abcdefghijklmnopqrstuvwxyz0123456789";
    const struct {
        std::string text;
        bool key;
        bool model;
    } rows[] = {
        {"", false, false},
        {"a", false, true},
        {std::string(19, 'k'), false, true},
        {std::string(20, 'k'), true, true},
        {printable.substr(0, 20), true, true},
        {std::string(256, '~'), true, true},
        {std::string(257, '!'), false, false},
        {"sk-or-v1-0123456789 abcdef", false, false},
        {"sk-or-v1-0123456789\tabcdef", false, false},
        {"sk-or-v1-0123456789\x7F"
         "abcdef",
         false, false},
        {"sk-or-v1-0123456789\xC3\xA9"
         "abcdef",
         false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(OpenRouterKeyShape::isKey(row.text), row.key) << row.text;
        EXPECT_EQ(OpenRouterKeyShape::isModel(row.text), row.model) << row.text;
    }
}

}  // namespace
}  // namespace kavri::openroutercalltest
