/*
 * Tests the operations relay from both ends. The first three tests call DesktopOperationAnswers
 * directly with fake handlers that reply on the calling thread, and check row by row which
 * arguments reach the handler and what answer comes back. The fixture tests then run a
 * DesktopRelayOperationClient against in-process socket pairs whose hosts serve the same fakes.
 * Retries run on a virtual-time scheduler, so the tests can step the service's ending, absence and
 * return one second at a time. Journals record calls made on any thread and let the test wait for
 * them with a bounded timeout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/jobs/PrivateBetaInferenceFailure.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "channels/desktop/DesktopChannelRouter.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopOperationAnswers.hpp"
#include "channels/relay/DesktopRelayInferenceBroker.hpp"
#include "channels/relay/DesktopRelayOperationClient.hpp"
#include "channels/relay/DesktopWorkerFailure.hpp"
#include "channels/relay/testing/SocketRelayPair.hpp"
#include "logging/testing/CapturedLog.hpp"

namespace kavri::desktopoperationrelaytest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Answer = DesktopChannelAnswer;
using std::chrono::seconds;

// Because requestA is 32 characters, the log shows it by its first eight characters, as in
// endedWarning.
const std::string requestA(32, 'a');
const std::string manifestA(64, 'b');
const std::string ops(DesktopOperationChannel::calls);
// The table rows use this channel to show that answer serves only the operations channel.
const std::string brokerChannel(DesktopBrokerChannel::calls);

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
// Descriptors, states, nonces and ciphertexts must arrive as JSON binary values; the rows that
// pass the same content as plain text expect operation_invalid.
Json bytesJson(std::string_view text) {
    return Json::binary(bytesOf(text));
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

PrivateBetaInferenceJobDescriptor jobA() {
    return {requestA, manifestA};
}

// The third field is a fixed 64-character value; the client checks only the request and the
// manifest against its job, as FailureAnswersMapToTheirErrors shows.
std::string resultOf(const std::string& requestID, const std::string& manifest) {
    return PrivateBetaInferenceResultDescriptor(requestID, manifest, std::string(64, 'c')).encode();
}

std::string progressOf(const std::string& requestID, PrivateBetaInferenceUpdate update) {
    return PrivateBetaInferenceProgressDescriptor(requestID, std::move(update)).encode();
}

const PrivateBetaInferenceUpdate queued{PrivateBetaJobTurn::queued};
const PrivateBetaInferenceUpdate busy{PrivateBetaInferenceUpdate::ComputerBusy{true}};

// Lines written from any thread, awaited by the test.
class Journal {
  public:
    void add(std::string line) {
        std::lock_guard guard(lock_);
        lines_.push_back(std::move(line));
        // notify_all wakes every waiting awaitCount, and each one rechecks its own count under the
        // lock.
        changed_.notify_all();
    }
    // Waits (bounded only to catch a hang) until count lines are there.
    bool awaitCount(std::size_t count) {
        std::unique_lock guard(lock_);
        // wait_for with a predicate returns the predicate's final value, so false means 30 seconds
        // passed short of count and the test fails instead of hanging.
        return changed_.wait_for(guard, seconds(30), [&] { return lines_.size() >= count; });
    }
    std::vector<std::string> lines() {
        std::lock_guard guard(lock_);
        return lines_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

class FakeOperations : public DesktopOperationHandling {
  public:
    using OnProcess = std::function<void(const Bytes&, Progress, Reply)>;

    void process(const Bytes& descriptor, Progress progress, Reply reply) override {
        // The line is journaled before the action runs, so every call is counted even when no
        // action is set.
        journal.add("process " + std::string(descriptor.begin(), descriptor.end()));
        OnProcess act;
        {
            std::lock_guard guard(lock);
            // The action is copied under the lock and run outside it, so the fixture can replace
            // it between jobs, and an action that ends the service holds no lock meanwhile.
            act = onProcess;
        }
        if (act) act(descriptor, std::move(progress), std::move(reply));
    }
    // Each request method journals its name and identifier and returns flag, so a row's handled
    // list shows exactly which method ran and with what.
    bool cancel(const std::string& id) override { return took("cancel " + id); }
    bool pause(const std::string& id) override { return took("pause " + id); }
    bool resume(const std::string& id) override { return took("resume " + id); }
    bool withdraw(const std::string& id) override { return took("withdraw " + id); }
    void removeInheritedOpenRouterKey(Completion completion) override {
        // The completion runs on the caller's thread before the method returns, which is what lets
        // answered take the answer at once.
        completion(took("removeInheritedOpenRouterKey"));
    }
    void forgetPairedPhone(Completion completion) override {
        completion(took("forgetPairedPhone"));
    }
    void nameArrivingCopy(const PrivateBetaSealedCopyName& name) override {
        // Only the sizes of nonce and ciphertext are journaled; a 12-byte nonce and a 5-byte
        // ciphertext at sequence 3 give "... 3 12 5".
        journal.add("nameArrivingCopy " + name.requestID + " " + name.manifestSHA256 + " " +
                    std::to_string(name.sequence) + " " + std::to_string(name.nonce.size()) + " " +
                    std::to_string(name.ciphertext.size()));
    }

    bool took(const std::string& line) {
        journal.add(line);
        return flag;
    }

    std::mutex lock;
    OnProcess onProcess;
    // True by default, so every request the tests send is reported as taken.
    bool flag = true;
    Journal journal;
};

class FakeBroker : public DesktopInferenceBroker {
  public:
    // The broker replies synchronously with document or chosen; the tests reset these to nullopt
    // to make it reply with nothing, which the answers turn into the router's unavailable error.
    void transcriptionBackends(DocumentReply reply) override {
        journal.add("transcriptionBackends");
        reply(document);
    }
    void selectTranscriptionBackend(const std::string& id, FlagReply reply) override {
        journal.add("select " + id);
        reply(chosen);
    }
    void setRecordingActive(bool active) override {
        journal.add(std::string("recording ") + (active ? "true" : "false"));
    }
    void computerScore(bool check, DocumentReply reply) override {
        journal.add(std::string("score ") + (check ? "true" : "false"));
        reply(document);
    }

    // These bytes come back to the caller as a binary JSON result.
    std::optional<Bytes> document = bytesOf("{\"doc\":1}");
    std::optional<bool> chosen = true;
    Journal journal;
};

// The answer given to one call of the table, taken at once (the fakes reply on the caller).
Answer answered(const std::function<void(const DesktopRelayHost::Reply&)>& call) {
    std::optional<Answer> answer;
    // The reply writes into a local of this function, so it must run before answered returns;
    // every fake here replies synchronously.
    call([&](Answer given) { answer = std::move(given); });
    EXPECT_TRUE(answer.has_value());
    // A call that never replies fails the expectation above and returns notImplemented, so the row
    // comparison also fails unless that answer was expected.
    return answer.value_or(Answer::notImplemented());
}

Answer invalid() {
    return Answer::failure(DesktopChannelError("operation_invalid"));
}

TEST(DesktopOperationAnswersTest, OperationsChannelTable) {
    // The state is sent as the bytes of its JSON; the same text sent as a string is refused, and
    // so are bytes of "{}", so the bytes must hold a valid check-in state.
    const std::string state = PhoneCheckInState(true, std::nullopt).json();
    Json copy = {{"requestId", requestA}, {"manifestSha256", manifestA}, {"sequence", 3}};
    copy["nonce"] = Json::binary(Bytes(12, 1));
    copy["ciphertext"] = Json::binary(Bytes(5, 2));
    Json copyTextSequence = copy;
    // The sequence must be a JSON integer; the same copy with "3" as text is refused.
    copyTextSequence["sequence"] = "3";
    struct Row {
        std::string channel;
        std::string method;
        std::optional<Json> arguments;
        Answer answer;
        std::vector<std::string> handled;
    };
    // An empty handled list means the call was refused before the handler ran. A missing argument
    // counts as an empty map, so process without a descriptor is refused, and so is an array in
    // place of a map. Json(5) for forgetPairedPhone shows that methods taking no arguments ignore
    // them.
    const Row rows[] = {
        {ops, "process", Json::array(), invalid(), {}},
        {ops, "process", std::nullopt, invalid(), {}},
        {ops, "process", Json{{"descriptor", "text"}}, invalid(), {}},
        {ops, "cancel", Json{{"requestId", "r1"}}, Answer::result(Json(true)), {"cancel r1"}},
        {ops, "pause", Json{{"requestId", "r1"}}, Answer::result(Json(true)), {"pause r1"}},
        {ops, "pause", Json{{"requestId", 7}}, invalid(), {}},
        {ops, "resume", Json{{"requestId", "r1"}}, Answer::result(Json(true)), {"resume r1"}},
        {ops, "withdraw", Json{{"requestId", "r1"}}, Answer::result(Json(true)), {"withdraw r1"}},
        {ops, "withdraw", Json::object(), invalid(), {}},
        {ops,
         "removeInheritedOpenRouterKey",
         std::nullopt,
         Answer::result(Json(true)),
         {"removeInheritedOpenRouterKey"}},
        {ops, "forgetPairedPhone", Json(5), Answer::result(Json(true)), {"forgetPairedPhone"}},
        // The handler keeps no check-ins: the default completes with false.
        {ops, "phoneCheckIn", Json{{"state", bytesJson(state)}}, Answer::result(Json(false)), {}},
        {ops, "phoneCheckIn", Json{{"state", bytesJson("{}")}}, invalid(), {}},
        {ops, "phoneCheckIn", Json{{"state", state}}, invalid(), {}},
        {ops,
         "nameArrivingCopy",
         copy,
         Answer::result(Json(true)),
         {"nameArrivingCopy " + requestA + " " + manifestA + " 3 12 5"}},
        {ops, "nameArrivingCopy", copyTextSequence, invalid(), {}},
        {ops, "unknown", Json::object(), Answer::notImplemented(), {}},
        {brokerChannel, "pause", Json{{"requestId", "r1"}}, Answer::notImplemented(), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.method + " " + (row.arguments ? row.arguments->dump() : "none"));
        // A fresh handler for each row keeps each journal down to that row's own call.
        auto handler = std::make_shared<FakeOperations>();
        // With an empty host pointer no progress can go out; none of these rows sends any.
        const DesktopOperationAnswers answers{handler, {}};
        EXPECT_EQ(answered([&](const DesktopRelayHost::Reply& reply) {
                      answers.answer(row.channel, row.method, row.arguments, reply);
                  }),
                  row.answer);
        EXPECT_EQ(handler->journal.lines(), row.handled);
    }
}

TEST(DesktopOperationAnswersTest, ProcessRepliesBecomeAnswers) {
    using Reply =
        std::tuple<std::optional<Bytes>, std::optional<std::string>, std::optional<std::string>>;
    struct Row {
        Reply reply;
        Answer answer;
    };
    // A result wins as a binary value. A code alone becomes a failure with that code. A message
    // alone becomes worker_failed carrying the message, and nothing at all becomes worker_failed
    // with no message.
    const Row rows[] = {
        {{Bytes{1, 2}, std::nullopt, std::nullopt}, Answer::result(Json::binary(Bytes{1, 2}))},
        {{std::nullopt, "model_not_installed", std::nullopt},
         Answer::failure(DesktopChannelError("model_not_installed"))},
        {{std::nullopt, std::nullopt, "the disk is full"},
         Answer::failure(DesktopChannelError("worker_failed", "the disk is full"))},
        {{std::nullopt, std::nullopt, std::nullopt},
         Answer::failure(DesktopChannelError("worker_failed"))},
    };
    for (const auto& row : rows) {
        auto handler = std::make_shared<FakeOperations>();
        // The action captures row by reference; this is safe only because answer runs it
        // synchronously within this iteration.
        handler->onProcess = [&](const Bytes&, auto, DesktopOperationHandling::Reply reply) {
            auto [result, code, message] = row.reply;
            reply(result, code, message);
        };
        const DesktopOperationAnswers answers{handler, {}};
        EXPECT_EQ(answered([&](const DesktopRelayHost::Reply& reply) {
                      answers.answer(ops, "process", Json{{"descriptor", bytesJson("job")}}, reply);
                  }),
                  row.answer);
        // The descriptor's bytes reach the handler unchanged: binary "job" is journaled as
        // "process job".
        EXPECT_EQ(handler->journal.lines(), std::vector<std::string>{"process job"});
    }
}

TEST(DesktopOperationAnswersTest, BrokerChannelTable) {
    // This is the expected answer whenever the broker replies with nothing.
    const Answer unavailable = Answer::failure(DesktopChannelRouter::unavailable());
    const Answer document = Answer::result(bytesJson("{\"doc\":1}"));
    struct Row {
        std::string method;
        std::optional<Json> argument;
        bool brokerAnswers;
        Answer answer;
        std::vector<std::string> handled;
    };
    // transcriptionBackends ignores its argument (Json(3) still reaches the broker), and
    // setRecordingActive answers true with no reply from the broker. Mistyped arguments are
    // refused before the broker runs, and operations methods are not broker methods.
    const Row rows[] = {
        {"transcriptionBackends", std::nullopt, true, document, {"transcriptionBackends"}},
        {"transcriptionBackends", Json(3), false, unavailable, {"transcriptionBackends"}},
        {"selectTranscriptionBackend",
         Json("local:x"),
         true,
         Answer::result(Json(true)),
         {"select local:x"}},
        {"selectTranscriptionBackend", Json("local:x"), false, unavailable, {"select local:x"}},
        {"selectTranscriptionBackend", Json::object(), true, invalid(), {}},
        {"setRecordingActive", Json(true), true, Answer::result(Json(true)), {"recording true"}},
        {"setRecordingActive", Json("yes"), true, invalid(), {}},
        {"computerScore", Json(false), true, document, {"score false"}},
        {"computerScore", Json(true), false, unavailable, {"score true"}},
        {"computerScore", std::nullopt, true, invalid(), {}},
        {"process", Json::object(), true, Answer::notImplemented(), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.method + " " + (row.argument ? row.argument->dump() : "none"));
        // answerBroker is static and takes the broker by reference, so a local fake with no
        // DesktopOperationAnswers is enough.
        FakeBroker broker;
        if (!row.brokerAnswers) {
            broker.document.reset();
            broker.chosen.reset();
        }
        EXPECT_EQ(answered([&](const DesktopRelayHost::Reply& reply) {
                      DesktopOperationAnswers::answerBroker(broker, row.method, row.argument,
                                                            reply);
                  }),
                  row.answer);
        EXPECT_EQ(broker.journal.lines(), row.handled);
    }
}

// What one job heard: its updates and its outcomes.
class Heard {
  public:
    void update(const PrivateBetaInferenceUpdate& update) {
        std::lock_guard guard(lock_);
        updates_.push_back(update);
    }
    void end(PrivateBetaInferenceOutcome outcome) {
        {
            std::lock_guard guard(lock_);
            // The outcome is stored before ended_ is signalled, so once awaitOutcome returns true,
            // outcome() finds it.
            outcomes_.push_back(std::move(outcome));
        }
        ended_.add("outcome");
    }
    bool awaitOutcome() { return ended_.awaitCount(1); }
    PrivateBetaInferenceOutcome outcome() {
        std::lock_guard guard(lock_);
        // Exactly one outcome is expected; a second would mean the job ended twice.
        EXPECT_EQ(outcomes_.size(), 1u);
        return outcomes_.at(0);
    }
    std::vector<PrivateBetaInferenceUpdate> updates() {
        std::lock_guard guard(lock_);
        return updates_;
    }

  private:
    std::mutex lock_;
    std::vector<PrivateBetaInferenceUpdate> updates_;
    std::vector<PrivateBetaInferenceOutcome> outcomes_;
    Journal ended_;
};

// The error of a failed outcome when it is of type Error.
template <typename Error>
std::optional<Error> failureOf(const PrivateBetaInferenceOutcome& outcome) {
    // Alternative 1 holds the failure's exception_ptr; rethrowing it is how its dynamic type is
    // tested.
    if (outcome.index() != 1) return std::nullopt;
    try {
        std::rethrow_exception(std::get<1>(outcome));
    } catch (const Error& error) {
        return error;
    } catch (...) {
        // An exception of any other type counts as not this failure.
        return std::nullopt;
    }
}

bool failedAsWorker(const PrivateBetaInferenceOutcome& outcome) {
    auto error = failureOf<CompanionBackendError>(outcome);
    return error && error->kind() == CompanionBackendError::Case::workerFailed;
}

// The transport side against services that the test starts and ends: each connect makes a new
// in-process connection to a host serving the fake operations and broker.
class RelayedOperationsTest : public ::testing::Test {
  protected:
    void TearDown() override {
        std::vector<testing::SocketRelayPair> opened;
        {
            std::lock_guard guard(lock);
            // Every host is closed under the lock, but the clients' ends are awaited outside it,
            // because connect takes the same lock.
            for (const auto& pair : pairs) pair.host->close();
            opened = pairs;
        }
        for (const auto& pair : opened) EXPECT_TRUE(pair.awaitClientEnd());
    }

    std::shared_ptr<DesktopRelayClient> connect() {
        std::lock_guard guard(lock);
        ++connects;
        // Refused attempts are counted too, so connectCount counts every try the client makes;
        // nullptr is how an unreachable service looks to the client.
        if (!reachable) return nullptr;
        auto pair = testing::SocketRelayPair::make();
        // Each new host serves the same fakes, so their journals and actions outlast a service
        // ending.
        DesktopOperationAnswers::start(pair.host, operations, broker);
        pairs.push_back(pair);
        return pair.client;
    }

    void setReachable(bool value) {
        std::lock_guard guard(lock);
        reachable = value;
    }
    int connectCount() {
        std::lock_guard guard(lock);
        return connects;
    }
    // Ends the newest service as its process leaving would.
    void endService() {
        std::lock_guard guard(lock);
        // Only the newest host is closed; older pairs have already ended.
        pairs.back().host->close();
    }
    void onProcess(FakeOperations::OnProcess act) {
        std::lock_guard guard(operations->lock);
        operations->onProcess = std::move(act);
    }

    // Waits, bounded only to catch a hang, for a state that another thread brings about.
    static bool eventually(const std::function<bool()>& holds) {
        const auto deadline = std::chrono::steady_clock::now() + seconds(30);
        while (!holds()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }
    // Waits until the client has scheduled its next try.
    bool awaitRetry() {
        // Under virtual time a scheduled try runs only when the test calls scheduler.advance, so
        // each advance below is exactly one try.
        return eventually([&] { return scheduler.pendingCount() == 1; });
    }

    std::shared_ptr<Heard> process(const PrivateBetaInferenceJobDescriptor& job) {
        auto heard = std::make_shared<Heard>();
        client->process(
            job, [heard](const PrivateBetaInferenceUpdate& update) { heard->update(update); },
            [heard](PrivateBetaInferenceOutcome outcome) { heard->end(std::move(outcome)); });
        return heard;
    }

    std::size_t processCalls() {
        std::size_t count = 0;
        // rfind with position 0 tests for a prefix, and the bool adds 0 or 1 to the count.
        for (const auto& line : operations->journal.lines()) count += line.rfind("process", 0) == 0;
        return count;
    }

    testing::CapturedLog log;
    DelayedScheduler scheduler{DelayedScheduler::VirtualTime{}};
    std::shared_ptr<FakeOperations> operations = std::make_shared<FakeOperations>();
    std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
    std::shared_ptr<DesktopRelayOperationClient> client =
        DesktopRelayOperationClient::make([this] { return connect(); }, 10, 1, scheduler);
    std::mutex lock;
    bool reachable = true;
    int connects = 0;
    std::vector<testing::SocketRelayPair> pairs;
};

// The tests count this line to check that a job warns once, however many times its service ends.
const std::string endedWarning =
    "link: aaaaaaaa: the service ended during the job; it runs again once it is back";

TEST_F(RelayedOperationsTest, JobHearsItsProgressInOrderAndGetsItsResult) {
    onProcess([](const Bytes&, auto progress, auto reply) {
        progress(bytesOf(progressOf(requestA, queued)));
        progress(bytesOf(progressOf(std::string(32, 'd'), busy)));  // no listener: dropped
        progress(bytesOf("not a descriptor"));                      // dropped
        progress(bytesOf(progressOf(requestA, busy)));
        reply(bytesOf(resultOf(requestA, manifestA)), std::nullopt, std::nullopt);
    });
    auto heard = process(jobA());
    ASSERT_TRUE(heard->awaitOutcome());
    const auto outcome = heard->outcome();
    ASSERT_EQ(outcome.index(), 0u);
    EXPECT_EQ(std::get<0>(outcome),
              PrivateBetaInferenceResultDescriptor::decode(resultOf(requestA, manifestA)));
    // Only requestA's updates reach the job, in the order they were sent.
    EXPECT_EQ(heard->updates(), (std::vector<PrivateBetaInferenceUpdate>{queued, busy}));
    EXPECT_EQ(operations->journal.lines(), std::vector<std::string>{"process " + jobA().encode()});
    // A job that ends normally uses a single connection.
    EXPECT_EQ(connectCount(), 1);
}

TEST_F(RelayedOperationsTest, FailureAnswersMapToTheirErrors) {
    using Reply = std::tuple<std::optional<std::string>, std::optional<std::string>,
                             std::optional<std::string>>;
    using Check = std::function<bool(const PrivateBetaInferenceOutcome&)>;
    const Check workerFailure = failedAsWorker;
    struct Row {
        Reply reply;
        Check expected;
    };
    const Row rows[] = {
        // A result naming another request, or another manifest, is no result of this job.
        {{resultOf(std::string(32, 'e'), manifestA), std::nullopt, std::nullopt}, workerFailure},
        {{resultOf(requestA, std::string(64, 'f')), std::nullopt, std::nullopt}, workerFailure},
        {{"{}", std::nullopt, std::nullopt},
         [](const auto& outcome) {
             // Bytes that do not decode as a result descriptor fail with an operation error, not a
             // worker failure.
             return failureOf<PrivateBetaOperationError>(outcome).has_value();
         }},
        {{std::nullopt, "model_not_installed", std::nullopt},
         [](const auto& outcome) {
             // A known phone failure code keeps its code; "processing_failed" in the next row is
             // not kept and fails as a worker.
             auto error = failureOf<PrivateBetaInferenceFailure>(outcome);
             return error && error->code() == PrivateBetaOperationFailureCode::modelNotInstalled;
         }},
        {{std::nullopt, "processing_failed", std::nullopt}, workerFailure},
        {{std::nullopt, std::nullopt, "the engine crashed"},
         [](const auto& outcome) {
             // A message becomes a DesktopWorkerFailure with that text; an empty message, like no
             // reply parts at all, gives a plain worker failure.
             return failureOf<DesktopWorkerFailure>(outcome) ==
                    DesktopWorkerFailure("the engine crashed");
         }},
        {{std::nullopt, std::nullopt, ""}, workerFailure},
        {{std::nullopt, std::nullopt, std::nullopt}, workerFailure},
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(index++);
        // Each row installs its own action, and the fake copies the action when process is called,
        // so no earlier row's action runs.
        onProcess([&row](const Bytes&, auto, auto reply) {
            const auto& [result, code, message] = row.reply;
            reply(result ? std::optional<Bytes>(bytesOf(*result)) : std::nullopt, code, message);
        });
        auto heard = process(jobA());
        ASSERT_TRUE(heard->awaitOutcome());
        EXPECT_TRUE(row.expected(heard->outcome()));
    }
    // One live service answered every job.
    EXPECT_EQ(connectCount(), 1);
}

TEST_F(RelayedOperationsTest, ServiceEndingBeforeProgressIsWaitedForWithinThePatience) {
    // The service ends inside process, before any progress or reply, so the client sees the link
    // end in mid-job.
    onProcess([this](const Bytes&, auto, auto) { endService(); });
    auto heard = process(jobA());
    ASSERT_TRUE(awaitRetry());
    setReachable(false);
    // Unreachable for two tries, then back and ending again before any progress: sent again
    // without a second warning, the window still counted from the first ending.
    scheduler.advance(seconds(1));
    ASSERT_TRUE(awaitRetry());
    scheduler.advance(seconds(1));
    ASSERT_TRUE(awaitRetry());
    setReachable(true);
    scheduler.advance(seconds(1));
    ASSERT_TRUE(awaitRetry());
    // The first send and the send at second 3 each reached the service; the two tries in between
    // found none.
    EXPECT_EQ(processCalls(), 2u);
    setReachable(false);
    // Seconds 4 to 9 are six more refused tries (connects 5 to 10). The advance after the loop
    // makes connect 11, and with the ten seconds since the first ending spent, the job fails
    // instead of scheduling again.
    for (int second = 4; second < 10; ++second) {
        scheduler.advance(seconds(1));
        ASSERT_TRUE(awaitRetry()) << second;
    }
    scheduler.advance(seconds(1));
    ASSERT_TRUE(heard->awaitOutcome());
    EXPECT_TRUE(failedAsWorker(heard->outcome()));
    // No try is left pending once the job has failed.
    EXPECT_EQ(scheduler.pendingCount(), 0u);
    // The first send, then one try a second for ten seconds.
    EXPECT_EQ(connectCount(), 11);
    EXPECT_EQ(log.count(endedWarning), 1u);
}

TEST_F(RelayedOperationsTest, ServiceEndingTwiceAfterProgressEndsTheJob) {
    // Every send reports queued and then ends the service, so the job is sent twice and hears
    // queued twice; the second ending, after progress, fails it with no further try.
    onProcess([this](const Bytes&, auto progress, auto) {
        progress(bytesOf(progressOf(requestA, queued)));
        endService();
    });
    auto heard = process(jobA());
    ASSERT_TRUE(awaitRetry());
    // A single advance ends this job, unlike the ten seconds of the test above.
    scheduler.advance(seconds(1));
    ASSERT_TRUE(heard->awaitOutcome());
    EXPECT_TRUE(failedAsWorker(heard->outcome()));
    EXPECT_EQ(processCalls(), 2u);
    EXPECT_EQ(heard->updates(), (std::vector<PrivateBetaInferenceUpdate>{queued, queued}));
    EXPECT_EQ(scheduler.pendingCount(), 0u);
    EXPECT_EQ(log.count(endedWarning), 1u);
}

// A request asked again (the phone came back on a new link) is heard by its later call only, as
// the service answers only that one: when the service ends, the earlier call ends without being
// sent again and leaves the later one its progress.
TEST_F(RelayedOperationsTest, AnEarlierCallOfARequestAskedAgainIsNeverSentAgain) {
    std::atomic<int> calls = 0;
    onProcess([&calls](const Bytes&, auto progress, auto reply) {
        progress(bytesOf(progressOf(requestA, queued)));
        // Calls 1 and 2 are the earlier and the later send; only call 3, the later call's send
        // after the ending, gets a result.
        if (++calls == 3) reply(bytesOf(resultOf(requestA, manifestA)), std::nullopt, std::nullopt);
    });
    auto earlier = process(jobA());
    ASSERT_TRUE(eventually([&] { return earlier->updates().size() == 1; }));
    auto later = process(jobA());
    ASSERT_TRUE(eventually([&] { return later->updates().size() == 1; }));

    endService();
    ASSERT_TRUE(earlier->awaitOutcome());
    // The earlier call fails as soon as the service ends and schedules nothing, so the one pending
    // try below belongs to the later call.
    EXPECT_TRUE(failedAsWorker(earlier->outcome()));
    ASSERT_TRUE(awaitRetry());
    scheduler.advance(seconds(1));
    ASSERT_TRUE(later->awaitOutcome());
    EXPECT_EQ(later->outcome().index(), 0u);
    EXPECT_EQ(later->updates(), (std::vector<PrivateBetaInferenceUpdate>{queued, queued}));
    // Three sends: the earlier call once, the later call twice.
    EXPECT_EQ(processCalls(), 3u);
    EXPECT_EQ(scheduler.pendingCount(), 0u);
    EXPECT_EQ(log.count(endedWarning), 1u);
}

TEST_F(RelayedOperationsTest, JobOfAnUnreachableServiceFailsAtOnce) {
    setReachable(false);
    auto heard = process(jobA());
    ASSERT_TRUE(heard->awaitOutcome());
    EXPECT_TRUE(failedAsWorker(heard->outcome()));
    // With no ending seen yet there is no window to wait in, so no try is scheduled.
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST_F(RelayedOperationsTest, RequestsReachTheServiceAndFlagsComeBack) {
    operations->flag = true;
    Journal answers;
    const auto note = [&](const std::string& name) {
        return [&answers, name](bool value) { answers.add(name + (value ? " true" : " false")); };
    };
    // Calls without a reply callback are not counted in answers, so the await below counts only
    // the four flag replies.
    client->cancel(requestA);
    client->pause(requestA);
    client->resume(requestA);
    client->nameArrivingCopy({requestA, manifestA, 4, Bytes(12, 1), Bytes(3, 2)});
    client->withdraw(requestA, note("withdraw"));
    client->removeInheritedOpenRouterKey(note("removeInheritedOpenRouterKey"));
    client->forgetPairedPhone(note("forgetPairedPhone"));
    client->phoneCheckIn(PhoneCheckInState(true, std::nullopt), note("phoneCheckIn"));
    ASSERT_TRUE(answers.awaitCount(4));
    const std::vector<std::string> expected = {
        "cancel " + requestA,   "pause " + requestA,
        "resume " + requestA,   "nameArrivingCopy " + requestA + " " + manifestA + " 4 12 3",
        "withdraw " + requestA, "removeInheritedOpenRouterKey",
        "forgetPairedPhone"};
    // The journal matches send order even though the flags return in any order, and phoneCheckIn
    // leaves no line because the default body journals nothing.
    EXPECT_EQ(operations->journal.lines(), expected);
    auto flags = answers.lines();
    std::sort(flags.begin(), flags.end());
    // The service keeps no check-ins.
    EXPECT_EQ(flags,
              (std::vector<std::string>{"forgetPairedPhone true", "phoneCheckIn false",
                                        "removeInheritedOpenRouterKey true", "withdraw true"}));
    EXPECT_EQ(connectCount(), 1);

    // Without a service nothing is sent and the flags are false at once.
    endService();
    // The client must see the end before the service goes unreachable, so the calls below find no
    // live link.
    ASSERT_TRUE(pairs.back().awaitClientEnd());
    setReachable(false);
    Journal unreachable;
    client->cancel(requestA);
    client->withdraw(requestA, [&](bool value) { unreachable.add(value ? "true" : "false"); });
    client->phoneCheckIn(PhoneCheckInState(false, std::nullopt),
                         [&](bool value) { unreachable.add(value ? "true" : "false"); });
    // Read without waiting: both flags must already be false before the calls return.
    EXPECT_EQ(unreachable.lines(), (std::vector<std::string>{"false", "false"}));
    // Nothing new reached the service; cancel sends nothing either.
    EXPECT_EQ(operations->journal.lines().size(), expected.size());
}

TEST_F(RelayedOperationsTest, BrokerQuestionsOverTheRelay) {
    // The relayed broker connects anew for each call, as the connect count below shows.
    DesktopRelayInferenceBroker relayed([this] { return connect(); });
    Journal answers;
    const auto document = [&](std::optional<Bytes> bytes) {
        answers.add(bytes ? std::string(bytes->begin(), bytes->end()) : "none");
    };
    relayed.transcriptionBackends(document);
    relayed.selectTranscriptionBackend("local:x", [&](std::optional<bool> chosen) {
        answers.add(chosen ? (*chosen ? "chosen" : "refused") : "none");
    });
    relayed.setRecordingActive(true);
    relayed.computerScore(true, document);
    // Each call has a connection of its own, so they arrive in any order.
    ASSERT_TRUE(answers.awaitCount(3));
    EXPECT_EQ(sorted(answers.lines()),
              (std::vector<std::string>{"chosen", "{\"doc\":1}", "{\"doc\":1}"}));
    // The broker journal is awaited separately because setRecordingActive gives no reply to count.
    ASSERT_TRUE(broker->journal.awaitCount(4));
    EXPECT_EQ(sorted(broker->journal.lines()),
              (std::vector<std::string>{"recording true", "score true", "select local:x",
                                        "transcriptionBackends"}));
    // Asked anew for every call.
    EXPECT_EQ(connectCount(), 4);

    // The broker now replies with nothing, which reaches the relayed side as none.
    broker->document.reset();
    broker->chosen.reset();
    relayed.computerScore(false, document);
    relayed.selectTranscriptionBackend(
        "local:y", [&](std::optional<bool> chosen) { answers.add(chosen ? "flag" : "none"); });
    ASSERT_TRUE(answers.awaitCount(5));
    // With no service, transcriptionBackends also answers none, and setRecordingActive adds no
    // line.
    setReachable(false);
    relayed.transcriptionBackends(document);
    relayed.setRecordingActive(false);
    ASSERT_TRUE(answers.awaitCount(6));
    const auto lines = answers.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
              (std::vector<std::string>{"none", "none", "none"}));
}

}  // namespace
}  // namespace kavri::desktopoperationrelaytest
