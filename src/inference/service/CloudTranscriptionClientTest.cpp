/*
 * Tests CloudTranscriptionClient over a real socket relay pair: DesktopRelayCloudCalls on the
 * client end talks to a FakeCloud on the host end, which answers configured methods at once and
 * holds the rest for the test to answer by hand. Each test drives send, the key shortcuts or the
 * turn order, then checks outcomes, the methods the cloud saw and their arguments, the token's
 * pause state and the captured log lines. roundTrip flushes earlier replies before state is
 * inspected, and the fixture's destructor closes the client and waits for both readers to end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "backend/models/TranscriptionCancellation.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/testing/SocketRelayPair.hpp"
#include "inference/service/CloudTranscriptionClient.hpp"
#include "inference/service/DesktopRelayCloudCalls.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/system/CountingSignal.hpp"
#include "platform/system/UuidText.hpp"

namespace kavri::cloudtranscriptionclienttest {
namespace {

using Answer = DesktopChannelAnswer;
using Case = OpenRouterTranscriptionError::Case;
using Holder = TranscriptionCancellation::PauseHolder;
using Response = OpenRouterTranscriptionResponse;
using testing::CapturedLog;
using testing::SocketRelayPair;

// Wraps text as a JSON binary value, the bytes form bodies take on the connection; it serves both
// for canned answers and for comparing the sent body.
Json bytesValue(const std::string& text) {
    return Json::binary(Json::binary_t::container_type(text.begin(), text.end()));
}

// One call the fake cloud received; reply is left empty for calls that were answered at once.
struct Call {
    std::string channel;
    std::string method;
    std::optional<Json> arguments;
    DesktopRelayHost::Reply reply;
};

// The cloud program's side of one connection: answers a method at once when told how, and
// otherwise keeps the call for the test to answer.
class FakeCloud {
  public:
    // The handler runs on the host's reader; it records every method under the lock, then either
    // answers from the configured answers or keeps the call with its reply for awaitHeld.
    explicit FakeCloud(SocketRelayPair& pair) : state_(std::make_shared<State>()) {
        pair.host->start(
            [state = state_](const std::string& channel, const std::string& method,
                             std::optional<Json> arguments, DesktopRelayHost::Reply reply) {
                std::optional<Answer> atOnce;
                {
                    std::lock_guard guard(state->lock);
                    state->methods.push_back(method);
                    auto found = state->answers.find(method);
                    if (found != state->answers.end()) {
                        atOnce = found->second;
                        state->seen.push_back({channel, method, arguments, {}});
                    } else {
                        state->held.push_back({channel, method, arguments, reply});
                    }
                }
                // Notifying wakes any awaitHeld waiting for this method.
                state->changed.notify_all();
                // The reply goes out after the lock is released, so the lock is not held while the
                // answer is sent.
                if (atOnce) reply(*atOnce);
            },
            {}, {}, [ended = ended_] { ended->release(); });
    }

    // Waits until the host's reader has ended, so that none of its replies (and the warnings
    // of replies it can no longer send) reaches a later test's log.
    bool awaitEnd() const { return ended_->tryAcquireFor(std::chrono::seconds(30)); }

    // insert_or_assign lets a later answer replace an earlier one for the same method, as the
    // table test does for send on each row.
    void answer(const std::string& method, Answer answer) {
        std::lock_guard guard(state_->lock);
        state_->answers.insert_or_assign(method, std::move(answer));
    }
    // The first held call of method, waited for (bounded only to catch a hang).
    Call awaitHeld(const std::string& method) {
        std::unique_lock guard(state_->lock);
        std::optional<Call> call;
        // Removes the matched call from held, so a second awaitHeld for the same method gets the
        // next such call.
        state_->changed.wait_for(guard, std::chrono::seconds(30), [&] {
            for (auto it = state_->held.begin(); it != state_->held.end(); ++it) {
                if (it->method == method) {
                    call = *it;
                    state_->held.erase(it);
                    return true;
                }
            }
            return false;
        });
        // A missing call throws, so a hang fails the test instead of returning an empty call.
        if (!call) throw std::runtime_error("no " + method + " call in time");
        return *call;
    }
    // Every call answered at once, oldest first.
    std::vector<Call> seen() const {
        std::lock_guard guard(state_->lock);
        return state_->seen;
    }
    std::vector<std::string> methods() const {
        std::lock_guard guard(state_->lock);
        return state_->methods;
    }

  private:
    // State is held by shared_ptr because the handler captures its own copy and can run until the
    // host's reader ends.
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        std::map<std::string, Answer> answers;
        std::deque<Call> held;
        std::vector<Call> seen;
        std::vector<std::string> methods;
    };
    std::shared_ptr<State> state_;
    std::shared_ptr<CountingSignal> ended_ = std::make_shared<CountingSignal>();
};

class CloudTranscriptionClientTest : public ::testing::Test {
  protected:
    // Closing the client and awaiting both ends keeps replies and warnings from this test out of
    // any later test's log.
    ~CloudTranscriptionClientTest() override {
        pair.client->close();
        EXPECT_TRUE(pair.awaitClientEnd());
        EXPECT_TRUE(cloud.awaitEnd());
    }

    std::shared_ptr<DesktopRelayCloudCalls> relayCalls() {
        // The getter returns the fixture's one client, so every calls object made here shares the
        // same connection.
        return std::make_shared<DesktopRelayCloudCalls>([client = pair.client] { return client; });
    }
    CloudTranscriptionClient client(double replyTimeout) {
        return CloudTranscriptionClient(relayCalls(), replyTimeout);
    }
    // Runs send on its own thread; the future tells the response or the error's case.
    std::future<std::variant<Response, Case>> sendLater(CloudTranscriptionClient& cloud,
                                                        std::string body) {
        // The token is captured by value and the client by reference; in each test the future is
        // declared after the client, and its destructor waits for the thread, so the client
        // outlives it.
        return std::async(std::launch::async, [&cloud, body = std::move(body), token = token] {
            try {
                return std::variant<Response, Case>(cloud.send(body, token));
            } catch (const OpenRouterTranscriptionError& error) {
                return std::variant<Response, Case>(error.kind());
            }
        });
    }
    template <class T>
    static T awaited(std::future<T>& future) {
        // The 30-second bound only turns a hang into a failure.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            throw std::runtime_error("no outcome in time");
        }
        return future.get();
    }
    // A round trip on the connection: every earlier reply has been delivered once it returns.
    void roundTrip() {
        // It also adds a keyStored call, which the method lists in the tests expect at their end.
        cloud.answer("keyStored", Answer::result(true));
        EXPECT_TRUE(client(1).keyStored());
    }

    // Declared before cloud, because FakeCloud starts its handler on this pair's host.
    SocketRelayPair pair = SocketRelayPair::make();
    FakeCloud cloud{pair};
    std::shared_ptr<TranscriptionCancellation> token =
        std::make_shared<TranscriptionCancellation>();
    CapturedLog log;
};

// Returns the error's case, and throws when send returned a response instead.
Case thrownCase(CloudTranscriptionClient& cloud, const std::string& body,
                const std::shared_ptr<TranscriptionCancellation>& token) {
    try {
        cloud.send(body, token);
    } catch (const OpenRouterTranscriptionError& error) {
        return error.kind();
    }
    throw std::runtime_error("send did not throw");
}

// Each row gives the cloud's send answer, the expected outcome and whether a cancel must follow.
// Status 500 without a body and a body given as text rather than bytes both become an empty body;
// a status given as text, an empty or numeric result, openrouter_http and notImplemented all
// become requestFailed with a cancel; no_key and refused_body throw without a cancel.
TEST_F(CloudTranscriptionClientTest, SendAnswersBecomeResponsesOrFailures) {
    struct Row {
        Answer answer;
        std::variant<Response, Case> outcome;
        bool cancelled;
    };
    const std::vector<Row> rows = {
        {Answer::result(Json{{"status", 200}, {"body", bytesValue("ok")}}), Response{200, "ok"},
         false},
        {Answer::result(Json{{"status", 500}}), Response{500, ""}, false},
        {Answer::result(Json{{"status", 401}, {"body", "text"}}), Response{401, ""}, false},
        {Answer::result(Json{{"status", "200"}, {"body", bytesValue("ok")}}), Case::requestFailed,
         true},
        {Answer::result(), Case::requestFailed, true},
        {Answer::result(5), Case::requestFailed, true},
        {Answer::failure(DesktopChannelError("openrouter_no_key")), Case::keyMissing, false},
        {Answer::failure(DesktopChannelError("openrouter_refused_body")), Case::requestRefused,
         false},
        {Answer::failure(DesktopChannelError("openrouter_http")), Case::requestFailed, true},
        {Answer::notImplemented(), Case::requestFailed, true},
    };
    // A false waits keeps the line hold out of the table, and an immediate cancel answer keeps
    // cancel from waiting its five seconds.
    cloud.answer("waits", Answer::result(false));
    cloud.answer("cancel", Answer::result());
    auto sender = client(5);
    for (std::size_t index = 0; index < rows.size(); ++index) {
        SCOPED_TRACE(index);
        const auto& row = rows[index];
        cloud.answer("send", row.answer);
        // Only the calls made for this row are compared, starting from this count.
        const auto before = cloud.seen().size();
        std::variant<Response, Case> outcome;
        try {
            outcome = sender.send("body", token);
        } catch (const OpenRouterTranscriptionError& error) {
            outcome = error.kind();
        }
        EXPECT_EQ(outcome, row.outcome);
        roundTrip();
        auto seen = cloud.seen();
        std::vector<std::string> methods;
        for (auto it = seen.begin() + static_cast<std::ptrdiff_t>(before); it != seen.end(); ++it) {
            methods.push_back(it->method);
        }
        std::vector<std::string> expected = {"send", "waits"};
        if (row.cancelled) expected.push_back("cancel");
        expected.push_back("keyStored");
        EXPECT_EQ(methods, expected);
    }
    // No row paused the token, so every path left it without a cloud-line pause.
    EXPECT_EQ(token->pauseCount(), 0);
}

TEST_F(CloudTranscriptionClientTest, OneRequestIdTravelsWithTheBodyAsBytes) {
    cloud.answer("send", Answer::result(Json{{"status", 200}}));
    cloud.answer("waits", Answer::result(false));
    auto sender = client(5);
    // The three-byte body with an embedded NUL checks that the body travels as bytes and is not
    // cut at the NUL.
    EXPECT_EQ(sender.send(std::string("a\0b", 3), token), (Response{200, ""}));
    roundTrip();
    auto seen = cloud.seen();
    ASSERT_GE(seen.size(), 2U);
    EXPECT_EQ(seen[0].channel, std::string(DesktopCloudChannel::service));
    const auto id = seen[0].arguments->at("requestID").get<std::string>();
    EXPECT_TRUE(isUuidText(id));
    // The id must contain no lowercase a to f characters.
    for (char c : id) EXPECT_FALSE(c >= 'a' && c <= 'f') << id;
    EXPECT_EQ(seen[0].arguments->at("body"), bytesValue(std::string("a\0b", 3)));
    // The waits call carries only the same requestID as the send.
    EXPECT_EQ(seen[1].arguments, (Json{{"requestID", id}}));
    const auto lines = log.lines();
    // A successful send logs exactly two lines: the size sent, then status, time and reply size.
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], "cloud: " + id.substr(0, 8) + ": sends 3 bytes");
    EXPECT_EQ(lines[1].rfind("cloud: " + id.substr(0, 8) + ": HTTP 200 in ", 0), 0U);
    EXPECT_NE(lines[1].find(" ms, 0 bytes"), std::string::npos);
}

TEST_F(CloudTranscriptionClientTest, RefusalsAreLoggedWithTheirCodes) {
    cloud.answer("waits", Answer::result(false));
    auto sender = client(5);
    cloud.answer("send", Answer::failure(DesktopChannelError("openrouter_no_key")));
    EXPECT_EQ(thrownCase(sender, "b", token), Case::keyMissing);
    cloud.answer("send", Answer::failure(DesktopChannelError("openrouter_refused_body")));
    EXPECT_EQ(thrownCase(sender, "b", token), Case::requestRefused);
    auto warnings = log.messages(KavriLog::Level::warning);
    ASSERT_EQ(warnings.size(), 2U);
    // substr(8) skips the eight-character tag; the logged raw values differ from the channel
    // codes, for example openrouter_no_key is logged as openrouter_key_missing.
    EXPECT_EQ(warnings[0].substr(8), ": not sent: openrouter_key_missing");
    EXPECT_EQ(warnings[1].substr(8), ": not sent: openrouter_request_refused");
}

// A notImplemented send answer is treated as a failure: it is cancelled and logged once with the
// requestFailed raw value.
TEST_F(CloudTranscriptionClientTest, AFailedSendIsCancelledAndLogged) {
    cloud.answer("waits", Answer::result(false));
    cloud.answer("cancel", Answer::result());
    cloud.answer("send", Answer::notImplemented());
    auto sender = client(5);
    EXPECT_EQ(thrownCase(sender, "b", token), Case::requestFailed);
    auto warnings = log.messages(KavriLog::Level::warning);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_NE(warnings[0].find(": failed after "), std::string::npos);
    EXPECT_NE(warnings[0].find(" ms: openrouter_request_failed"), std::string::npos);
}

TEST_F(CloudTranscriptionClientTest, KeyOperationsAnswerWhatTheCloudSaysOrTheirFallback) {
    auto calls = relayCalls();
    cloud.answer("storeInheritedKey", Answer::result(true));
    // Answering 1 instead of a boolean makes removeKeyNow give false; a failure answer makes
    // keyStored give false.
    cloud.answer("removeInheritedKey", Answer::result(1));
    cloud.answer("keyInUse", Answer::result("sk-or-…abcd"));
    cloud.answer("keyStored", Answer::failure(DesktopChannelError("x")));
    EXPECT_TRUE(calls->storeKeyNow("sk-or-1"));
    EXPECT_FALSE(calls->removeKeyNow());
    EXPECT_EQ(calls->keyInUseNow(), "sk-or-…abcd");
    EXPECT_FALSE(CloudTranscriptionClient(calls, 1).keyStored());
    auto seen = cloud.seen();
    ASSERT_EQ(seen.size(), 4U);
    // storeKey sends the key under "key", while removeKey sends no arguments at all.
    EXPECT_EQ(seen[0].arguments, (Json{{"key", "sk-or-1"}}));
    EXPECT_EQ(seen[1].arguments, std::nullopt);

    // An empty result and a notImplemented answer both give no key text.
    cloud.answer("keyInUse", Answer::result());
    EXPECT_EQ(calls->keyInUseNow(), std::nullopt);
    cloud.answer("keyInUse", Answer::notImplemented());
    EXPECT_EQ(calls->keyInUseNow(), std::nullopt);
    cloud.answer("removeInheritedKey", Answer::result(true));
    EXPECT_TRUE(calls->removeKeyNow());
}

TEST_F(CloudTranscriptionClientTest, WithoutAConnectionEverythingFailsAtOnce) {
    // With no connection, every operation fails without reaching the cloud, not even a cancel;
    // only send logs a warning.
    auto calls = std::make_shared<DesktopRelayCloudCalls>([] { return nullptr; });
    CloudTranscriptionClient sender(calls, 5);
    EXPECT_EQ(thrownCase(sender, "b", token), Case::requestFailed);
    EXPECT_FALSE(sender.keyStored());
    EXPECT_FALSE(calls->storeKeyNow("k"));
    EXPECT_FALSE(calls->removeKeyNow());
    EXPECT_EQ(calls->keyInUseNow(), std::nullopt);
    auto warnings = log.messages(KavriLog::Level::warning);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_NE(warnings[0].find(" ms: openrouter_request_failed"), std::string::npos);
    EXPECT_TRUE(cloud.methods().empty());
}

// A token cancelled before send gives cancelled with no call and no log line; the only method seen
// is roundTrip's keyStored.
TEST_F(CloudTranscriptionClientTest, ACancelledJobSendsNothing) {
    token->cancel();
    auto sender = client(5);
    EXPECT_EQ(thrownCase(sender, "b", token), Case::cancelled);
    roundTrip();
    EXPECT_EQ(cloud.methods(), std::vector<std::string>{"keyStored"});
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(CloudTranscriptionClientTest, AWaitingRequestHoldsTheJobUntilItsTurn) {
    CountingSignal changed;
    // The observer releases the signal on each holder change, so the two acquires below wait for
    // the pause and then for the resume.
    token->observeHolders([&changed](Holder, const auto&) { changed.release(); });
    auto sender = client(5);
    auto outcome = sendLater(sender, "b");
    auto send = cloud.awaitHeld("send");
    cloud.awaitHeld("waits").reply(Answer::result(true));
    auto turn = cloud.awaitHeld("turn");
    // The pause happens before turn is called, so by the time the turn call is held the job is
    // already paused by the line.
    EXPECT_EQ(token->pausedBy(), TranscriptionCancellation::PauseHolders{Holder::openRouterLine});
    turn.reply(Answer::result());
    ASSERT_TRUE(changed.tryAcquireFor(std::chrono::seconds(30)));
    ASSERT_TRUE(changed.tryAcquireFor(std::chrono::seconds(30)));
    EXPECT_FALSE(token->isPaused());
    send.reply(Answer::result(Json{{"status", 200}}));
    EXPECT_EQ(awaited(outcome), (std::variant<Response, Case>(Response{200, ""})));
    // Exactly one pause took place over the whole request.
    EXPECT_EQ(token->pauseCount(), 1);
    EXPECT_EQ(
        log.count("cloud: " + send.arguments->at("requestID").get<std::string>().substr(0, 8) +
                  ": waits for another OpenRouter step"),
        1U);
}

// The result ends the hold before the turn comes; the later turn reply finds held_ false and
// leaves the person's pause alone, so the count is two pauses: the line's and the person's.
TEST_F(CloudTranscriptionClientTest, AResultBeforeTheTurnResumesTheJobAndALateTurnChangesNothing) {
    auto sender = client(5);
    auto outcome = sendLater(sender, "b");
    auto send = cloud.awaitHeld("send");
    cloud.awaitHeld("waits").reply(Answer::result(true));
    auto turn = cloud.awaitHeld("turn");
    send.reply(Answer::result(Json{{"status", 200}}));
    EXPECT_EQ(awaited(outcome), (std::variant<Response, Case>(Response{200, ""})));
    EXPECT_FALSE(token->isPaused());
    token->pause(Holder::person);
    turn.reply(Answer::result());
    roundTrip();
    EXPECT_EQ(token->pausedBy(), TranscriptionCancellation::PauseHolders{Holder::person});
    EXPECT_EQ(token->pauseCount(), 2);
}

// A true waits reply arriving after the result finds the hold ended, so there is no pause, no turn
// call and no wait line in the log.
TEST_F(CloudTranscriptionClientTest, AWaitsReplyAfterTheResultChangesNothing) {
    auto sender = client(5);
    auto outcome = sendLater(sender, "b");
    auto send = cloud.awaitHeld("send");
    auto waits = cloud.awaitHeld("waits");
    send.reply(Answer::result(Json{{"status", 200}}));
    EXPECT_EQ(awaited(outcome), (std::variant<Response, Case>(Response{200, ""})));
    waits.reply(Answer::result(true));
    roundTrip();
    EXPECT_EQ(token->pauseCount(), 0);
    EXPECT_EQ(cloud.methods(), (std::vector<std::string>{"send", "waits", "keyStored"}));
    EXPECT_EQ(
        log.count("cloud: " + send.arguments->at("requestID").get<std::string>().substr(0, 8) +
                  ": waits"),
        0U);
}

// With a 0.2-second reply time the send times out and is cancelled; the cancel carries the send's
// requestID, and the send reply that arrives afterwards does not change the outcome.
TEST_F(CloudTranscriptionClientTest, NoReplyInTimeCancelsAtTheCloudAndDropsTheLateReply) {
    cloud.answer("waits", Answer::result(false));
    cloud.answer("cancel", Answer::result());
    auto sender = client(0.2);
    auto outcome = sendLater(sender, "b");
    auto send = cloud.awaitHeld("send");
    EXPECT_EQ(awaited(outcome), (std::variant<Response, Case>(Case::requestFailed)));
    send.reply(Answer::result(Json{{"status", 200}}));
    roundTrip();
    EXPECT_EQ(cloud.methods(), (std::vector<std::string>{"send", "waits", "cancel", "keyStored"}));
    // seen holds only calls answered at once, so index 0 is waits and index 1 is the cancel.
    EXPECT_EQ(cloud.seen().at(1).arguments,
              std::optional<Json>(Json{{"requestID", send.arguments->at("requestID")}}));
    auto warnings = log.messages(KavriLog::Level::warning);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_NE(warnings[0].find(": no answer within "), std::string::npos);
}

// Cancelling the token while the send is held ends the wait with cancelled and still sends cancel
// to the cloud; the info lines are the size sent and the stop.
TEST_F(CloudTranscriptionClientTest, CancellingTheJobEndsTheWaitAndCancelsAtTheCloud) {
    cloud.answer("waits", Answer::result(false));
    cloud.answer("cancel", Answer::result());
    auto sender = client(30);
    auto outcome = sendLater(sender, "b");
    auto send = cloud.awaitHeld("send");
    token->cancel();
    EXPECT_EQ(awaited(outcome), (std::variant<Response, Case>(Case::cancelled)));
    EXPECT_EQ(cloud.methods(), (std::vector<std::string>{"send", "waits", "cancel"}));
    auto infos = log.messages(KavriLog::Level::info);
    ASSERT_EQ(infos.size(), 2U);
    EXPECT_NE(infos[1].find(": stopped after "), std::string::npos);
    // The held send is answered only after the outcome is known, so that outcome cannot have come
    // from it.
    send.reply(Answer::result(Json{{"status", 200}}));
}

// The person's pause is in place before the send, so 1.2 seconds pass with no time counted against
// the 0.3-second reply time; the reply is still taken, and send leaves the person's pause as it
// found it.
TEST_F(CloudTranscriptionClientTest, PausedTimeDoesNotCountTowardTheReplyTime) {
    cloud.answer("waits", Answer::result(false));
    token->pause(Holder::person);
    auto sender = client(0.3);
    auto outcome = sendLater(sender, "b");
    auto send = cloud.awaitHeld("send");
    // Longer than the reply time, all of it paused.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    send.reply(Answer::result(Json{{"status", 200}, {"body", bytesValue("late")}}));
    EXPECT_EQ(awaited(outcome), (std::variant<Response, Case>(Response{200, "late"})));
    EXPECT_EQ(token->pausedBy(), TranscriptionCancellation::PauseHolders{Holder::person});
}

}  // namespace
}  // namespace kavri::cloudtranscriptionclienttest
