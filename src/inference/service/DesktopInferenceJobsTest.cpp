/*
 * Tests the phone-job handler against a real sealed operation in a scratch folder. The first test
 * checks the time-limit arithmetic directly. The fixture builds the handler over a GatedEngine,
 * which reports half its work and then waits for the test to release that run, and records each
 * call's progress and replies in a Caller. Tests drive process, cancel, pause, resume, withdraw
 * and setRecordingActive, then check the order of updates, the single reply, the jobs-held file,
 * the engine's run count and the log lines. A subclass repeats key cases through the transport
 * client over a socket pair.
 */
#include "inference/service/DesktopInferenceJobs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/jobs/PrivateBetaInferenceFailure.hpp"
#include "backend/jobs/testing/SealedOperationTesting.hpp"
#include "backend/models/ActiveBackendStore.hpp"
#include "backend/models/EngineRegistry.hpp"
#include "channels/relay/DesktopOperationAnswers.hpp"
#include "channels/relay/DesktopRelayOperationClient.hpp"
#include "channels/relay/DesktopWorkerFailure.hpp"
#include "channels/relay/testing/SocketRelayPair.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/errors/CancellationError.hpp"
#include "platform/system/CountingSignal.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::desktopinferencejobstest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Update = PrivateBetaInferenceUpdate;
using Updates = std::vector<Update>;
using std::chrono::seconds;

// The turns a job announces; comparing whole update lists against these checks the exact order of
// turns across runs.
const Update queued{PrivateBetaJobTurn::queued};
const Update begun{PrivateBetaJobTurn::begun};
const Update recording{PrivateBetaJobTurn::recording};

// Generous: only a hang runs into it.
constexpr auto hang = seconds(30);

// A transcription engine that reports half its work and then, while gated, waits for the test
// to let that run finish (each run has its own gate, so that an interrupted run still winding
// down never takes the next run's); a cancelled token ends the wait with a cancellation.
class GatedEngine : public TranscriptionEngine {
  public:
    // Runs after the fourth all share the last gate.
    static constexpr int mostRuns = 4;

    GatedEngine() : own{"local:parakeet", "rev-1", "identity", std::string(64, 'a')} {}

    TranscriptProvenance provenance() const override { return own; }
    TranscriptionEngineAvailability availability() const override {
        return TranscriptionEngineAvailability::installed;
    }
    TranscriptProvenance silentProvenance() const override { return own; }
    TranscriptionEngineResult transcribe(std::span<const std::uint8_t>, std::string_view,
                                         const std::shared_ptr<TranscriptionCancellation>& token,
                                         const EngineProgressCallback& progress) override {
        // Pre-increment numbers runs from 1, matching release(1) for the first run and release(2)
        // for a run restarted after a recording.
        const int run = ++runs;
        // Records whether the token was already paused when the run began, so a pause sent while
        // the job waited can be seen to carry into its run.
        startedPaused.store(token->isPaused());
        // Pauses and lifts two holders; the tests expect updates only for the open-router line
        // (true, then false), so a busy-computer pause must send nothing to the phone.
        if (waitsForCloudLine) {
            token->pause(TranscriptionCancellation::PauseHolder::openRouterLine);
            token->pause(TranscriptionCancellation::PauseHolder::busyComputer);
            token->resume(TranscriptionCancellation::PauseHolder::openRouterLine);
            token->resume(TranscriptionCancellation::PauseHolder::busyComputer);
        }
        // Half the work (1 of 2) is reported before the gate, so every run sends exactly one
        // progress update.
        progress(*EngineProgress::make(1, 2, {}));
        // Released only after the progress callback returns, so a successful awaitStart means this
        // run's progress has been handed over.
        started.release();
        // The gate index clamps at mostRuns: run 2 waits on gate 1, run 6 on gate 3. A false wait
        // means the token was cancelled (stop, recording or time limit) or the hang deadline
        // passed, and either ends the run as a cancellation.
        if (gated && !token->wait(gates.at(static_cast<std::size_t>(std::min(run, mostRuns) - 1)),
                                  std::chrono::steady_clock::now() + hang)) {
            throw CancellationError();
        }
        // A fixed one-segment transcript, so that any successful run seals a result.
        return {.segments = {PrivateBetaTranscriptSegment(0, 400, "Hej", {})},
                .provenance = own,
                .device = std::nullopt,
                .module = "bundled",
                .languageRuns = {}};
    }

    // Takes one start signal; each run gives one, so a second call waits for the second run.
    bool awaitStart() { return started.tryAcquireFor(hang); }
    // Lets run number run (counted from 1) finish.
    void release(int run) { gates.at(static_cast<std::size_t>(run - 1)).release(); }

    TranscriptProvenance own;
    // Tests that only need a run to finish set this to false before calling process.
    std::atomic<bool> gated = true;
    // The run waits a moment for the shared cloud line (and for a busy computer).
    std::atomic<bool> waitsForCloudLine = false;
    std::atomic<int> runs = 0;
    std::atomic<bool> startedPaused = false;
    std::array<CountingSignal, mostRuns> gates;
    CountingSignal started;
};

// What one caller of a job heard: progress and replies, in order.
class Caller {
  public:
    // The callback captures this, so each Caller must outlive the job it was given to; every
    // payload is decoded back into an update and kept in arrival order.
    DesktopOperationHandling::Progress progress() {
        return [this](const Bytes& bytes) {
            const auto descriptor = PrivateBetaInferenceProgressDescriptor::decode(
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            std::lock_guard guard(lock_);
            updates_.push_back(descriptor.update());
            changed_.notify_all();
        };
    }
    // Every reply is appended rather than replaced, so a test can check that exactly one arrived.
    DesktopOperationHandling::Reply reply() {
        return [this](std::optional<Bytes> result, std::optional<std::string> code,
                      std::optional<std::string> message) {
            std::lock_guard guard(lock_);
            replies_.push_back({std::move(result), std::move(code), std::move(message)});
            changed_.notify_all();
        };
    }
    struct Replied {
        std::optional<Bytes> result;
        std::optional<std::string> code;
        std::optional<std::string> message;
    };
    // False when no reply arrives within the hang limit, which the tests assert on.
    bool awaitReply() {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, hang, [&] { return !replies_.empty(); });
    }
    // Waits until at least count updates have arrived, not exactly count.
    bool awaitUpdates(std::size_t count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, hang, [&] { return updates_.size() >= count; });
    }
    // Returns a copy taken under the lock, so callers can read it while the job's threads keep
    // appending.
    std::vector<Replied> replies() {
        std::lock_guard guard(lock_);
        return replies_;
    }
    Updates updates() {
        std::lock_guard guard(lock_);
        return updates_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    Updates updates_;
    std::vector<Replied> replies_;
};

// Whether a thread of this process has the name.
bool threadNamed(const std::string& name) {
    // With an error code, a task directory that cannot be listed yields no entries and the
    // function returns false.
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        // Each thread's comm file holds its name on one line; a file that cannot be read gives no
        // line and is skipped.
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

class DesktopInferenceJobsTest : public ::testing::Test {
  protected:
    // A stopped or timed-out run's work is left to wind down on its own thread; the test waits
    // for it to end, so that nothing of it (its crypto library state) is alive at exit.
    // A listing of the process's threads may miss one that another thread's end shifts, so
    // the thread counts as ended only after three listings in a row without it.
    void TearDown() override {
        // The counter resets to 0 whenever the job thread is seen, so the loop ends after three
        // misses in a row, about 1 ms apart, or at the deadline; only the first case passes the
        // check.
        const auto deadline = std::chrono::steady_clock::now() + hang;
        int listingsWithout = 0;
        while (listingsWithout < 3 && std::chrono::steady_clock::now() < deadline) {
            listingsWithout = threadNamed("kavri-job-run") ? 0 : listingsWithout + 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(listingsWithout, 3);
    }

    // Members are initialised in declaration order: layout, operation, job and engine all come
    // before jobs, so makeJobs can read layout and engine.
    DesktopInferenceJobsTest()
        : layout(root.path()),
          operation(layout.sealedJobs),
          job(operation.manifest().request().requestID(), operation.manifest().manifestSHA256()),
          jobs(makeJobs()) {
        // The operation's trust is admitted before any test calls process; without it, the handler
        // could not open the stored operation.
        PrivateBetaPersistentOperationStore(layout.sealedJobs)
            .admitOperationalTrust(operation.trust(), operation.manifest(), testing::storeNow());
    }

    // The layout lambda captures this to read layoutFailure on each call. The stages lambda holds
    // its own copy of the engine pointer, so every job and every run uses this one engine and runs
    // accumulates across them.
    std::shared_ptr<DesktopInferenceJobs> makeJobs() {
        const auto folders = layout;
        auto held = engine;
        return DesktopInferenceJobs::make(
            [this, folders] {
                // A set failure makes the layout source throw, so the job fails before any engine
                // runs; the failure tests use this to choose the error.
                if (layoutFailure) std::rethrow_exception(layoutFailure);
                return folders;
            },
            [] {
                return DesktopInferenceJobs::Credentials{
                    std::make_shared<testing::FixedPairKey>(),
                    std::make_shared<testing::RecordingSigner>()};
            },
            [held](const CompanionApplicationSupportLayout& given) {
                EngineRegistry<TranscriptionEngine> engines(
                    "local:parakeet", std::nullopt, nullptr,
                    {{"local:parakeet", [held] { return held; }}});
                return LocalStageRunner(std::move(engines),
                                        ActiveBackendStore(given.state, EngineStage::transcription),
                                        nullptr, std::nullopt);
            },
            [](DesktopOperationHandling::Completion completion) { completion(true); },
            PrivateBetaInferenceJobQueue::sharedJobLine(layout.state), nullptr, std::nullopt,
            [this] { return std::chrono::system_clock::now() + clockAhead.load(); });
    }

    void process(Caller& caller, const std::string& descriptor) {
        jobs->process(Bytes(descriptor.begin(), descriptor.end()), caller.progress(),
                      caller.reply());
    }
    // Without a descriptor, the fixture's own job is sent.
    void process(Caller& caller) { process(caller, job.encode()); }

    // True while any holder is announced in the jobs-held file beside the shared job line.
    bool jobsHeld() const {
        return ComputerJobsHeld::forJobLine(
                   PrivateBetaInferenceJobQueue::sharedJobLine(layout.state))
            .any();
    }
    // Log lines name a request by the first eight characters of its identifier.
    std::string shortForm() const { return job.requestID().substr(0, 8); }
    std::size_t logged(const std::string& message) const {
        return log.count("inference: " + message);
    }

    testing::CapturedLog log;
    testing::ScratchFolder root;
    CompanionApplicationSupportLayout layout;
    testing::SealedOperation operation;
    PrivateBetaInferenceJobDescriptor job;
    std::shared_ptr<GatedEngine> engine = std::make_shared<GatedEngine>();
    std::exception_ptr layoutFailure;
    std::atomic<std::chrono::system_clock::duration> clockAhead{
        std::chrono::system_clock::duration::zero()};
    std::shared_ptr<DesktopInferenceJobs> jobs;
};

// The result descriptor of a reply, read back.
PrivateBetaInferenceResultDescriptor resultOf(const Caller::Replied& replied) {
    // value() throws when the reply has no result, which fails the test instead of reading an
    // empty optional.
    const Bytes& bytes = replied.result.value();
    return PrivateBetaInferenceResultDescriptor::decode(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

TEST(DesktopInferenceJobsTimeLimitTest, LimitIsTheExpiryOrTheDurationWithAMargin) {
    const UtcMilliseconds now = cutToMilliseconds(std::chrono::system_clock::now());
    using std::chrono::hours;
    using std::chrono::minutes;
    struct Row {
        std::int64_t durationMilliseconds;
        UtcMilliseconds expiresAt;
        double limit;
    };
    // Traced: 600 s is raised to the 3600 s floor, plus 300 gives 3900, below the 7200 s to
    // expiry. 7200 + 300 = 7500 exceeds 1800 s to expiry, so 1800. 7500 is below 10800, so 7500.
    // Expiry 1 s ago gives -1, held at 0. The limit keeps the fraction: 1.5 s.
    const Row rows[] = {
        {600'000, now + hours(2), 3'900},       // an hour at least, and five minutes
        {7'200'000, now + minutes(30), 1'800},  // the expiry comes first
        {7'200'000, now + hours(3), 7'500},     // the duration and five minutes
        {60'000, now - seconds(1), 0},          // expired: never negative
        {60'000, now + std::chrono::milliseconds(1'500), 1.5},
    };
    for (const auto& row : rows) {
        EXPECT_DOUBLE_EQ(
            DesktopInferenceJobs::timeLimit(row.durationMilliseconds, row.expiresAt, now),
            row.limit);
    }
}

TEST_F(DesktopInferenceJobsTest, StoredJobIsAnsweredWithItsResultAndProgressInOrder) {
    // Ungated, the single run goes straight to its result.
    engine->gated = false;
    Caller caller;
    process(caller);
    ASSERT_TRUE(caller.awaitReply());
    const auto replies = caller.replies();
    ASSERT_EQ(replies.size(), 1u);
    const auto result = resultOf(replies[0]);
    EXPECT_EQ(result.requestID(), job.requestID());
    EXPECT_EQ(result.manifestSHA256(), job.manifestSHA256());
    EXPECT_TRUE(std::filesystem::exists(operation.descriptor().directory / "result.sealed"));
    // queued comes when the job is held, begun when its run starts, then the engine's half.
    EXPECT_EQ(caller.updates(), (Updates{queued, begun, Update{*EngineProgress::make(1, 2, {})}}));
    EXPECT_EQ(engine->runs.load(), 1);
    // The jobs-held hold is given back before the reply, so it is already gone here.
    EXPECT_FALSE(jobsHeld());
    EXPECT_EQ(logged(shortForm() + ": begins"), 1u);
    EXPECT_EQ(logged(shortForm() + ": done in "), 1u);
}

TEST_F(DesktopInferenceJobsTest, CloudLineWaitsAreReportedAndOtherHoldersAreNot) {
    engine->gated = false;
    engine->waitsForCloudLine = true;
    Caller caller;
    process(caller);
    ASSERT_TRUE(caller.awaitReply());
    EXPECT_TRUE(caller.replies().at(0).result.has_value());
    // Only the open-router pause shows as a pair of updates around the engine's progress.
    EXPECT_EQ(caller.updates(), (Updates{queued, begun, Update{Update::OpenRouterLine{true}},
                                         Update{Update::OpenRouterLine{false}},
                                         Update{*EngineProgress::make(1, 2, {})}}));
}

TEST_F(DesktopInferenceJobsTest, SecondProcessTakesTheHeldJobOver) {
    Caller first;
    Caller second;
    // The first caller's job is running and gated when the second call for the same request
    // arrives.
    process(first);
    ASSERT_TRUE(engine->awaitStart());
    EXPECT_TRUE(jobsHeld());
    process(second);
    EXPECT_EQ(logged(shortForm() + ": asked again while held; the later caller hears it"), 1u);
    engine->release(1);
    ASSERT_TRUE(second.awaitReply());
    EXPECT_EQ(resultOf(second.replies().at(0)).requestID(), job.requestID());
    // The earlier caller keeps the updates sent before the takeover but gets no reply; the later
    // caller gets only the reply, and the job runs once.
    EXPECT_TRUE(first.replies().empty());
    EXPECT_EQ(first.updates(), (Updates{queued, begun, Update{*EngineProgress::make(1, 2, {})}}));
    EXPECT_TRUE(second.updates().empty());
    EXPECT_EQ(engine->runs.load(), 1);
}

TEST_F(DesktopInferenceJobsTest, UnreadableDescriptorIsAnsweredWithNothing) {
    // An upper-case request identifier makes an otherwise valid descriptor unreadable.
    Json upper = Json::parse(job.encode());
    upper["requestId"] = std::string(32, 'A');
    for (const std::string& descriptor : {std::string("not json"), upper.dump()}) {
        Caller caller;
        process(caller, descriptor);
        // Checked without waiting: an unreadable job is answered within process, with result, code
        // and message all empty.
        ASSERT_EQ(caller.replies().size(), 1u);
        const auto replied = caller.replies()[0];
        EXPECT_FALSE(replied.result || replied.code || replied.message);
    }
    EXPECT_EQ(logged("a job arrived that could not be read"), 2u);
    // No listener was left behind: the job itself is not taken for a held one.
    engine->gated = false;
    Caller caller;
    process(caller);
    ASSERT_TRUE(caller.awaitReply());
    EXPECT_TRUE(caller.replies()[0].result.has_value());
}

TEST_F(DesktopInferenceJobsTest, StopAndWithdrawBeforeTheJobBegins) {
    // The same request goes through twice, first stopped by cancel and then by withdraw, each time
    // while a recording holds it back.
    for (const bool withdrawing : {false, true}) {
        SCOPED_TRACE(withdrawing);
        jobs->setRecordingActive(true);
        Caller caller;
        process(caller);
        // While a recording runs, process announces recording at once and holds the job, still
        // before any run.
        EXPECT_EQ(caller.updates(), Updates{recording});
        EXPECT_TRUE(jobsHeld());
        EXPECT_TRUE(withdrawing ? jobs->withdraw(job.requestID()) : jobs->cancel(job.requestID()));
        jobs->setRecordingActive(false);
        ASSERT_TRUE(caller.awaitReply());
        ASSERT_EQ(caller.replies().size(), 1u);
        EXPECT_EQ(caller.replies()[0].code, "cancelled");
        // Once the recording ends, the job is queued and then answered cancelled without reaching
        // the engine.
        EXPECT_EQ(caller.updates(), (Updates{recording, queued}));
        EXPECT_FALSE(jobsHeld());
    }
    // Neither pass ran the engine; each pass logs the recording's start and end, and only the
    // withdrawal logs its own line.
    EXPECT_EQ(engine->runs.load(), 0);
    EXPECT_EQ(logged(shortForm() + ": stopped before it began"), 2u);
    EXPECT_EQ(logged(shortForm() + ": withdrawn by the phone before it began"), 1u);
    EXPECT_EQ(logged("a recording began: phone jobs wait"), 2u);
    EXPECT_EQ(logged("the recording ended: phone jobs resume"), 2u);
}

TEST_F(DesktopInferenceJobsTest, PauseBeforeTheJobBeginsStartsItPaused) {
    jobs->setRecordingActive(true);
    Caller caller;
    process(caller);
    // A pause taken while the job waits is kept and applied to the token when the run starts.
    EXPECT_TRUE(jobs->pause(job.requestID()));
    jobs->setRecordingActive(false);
    ASSERT_TRUE(engine->awaitStart());
    EXPECT_TRUE(engine->startedPaused.load());
    EXPECT_TRUE(jobs->resume(job.requestID()));
    engine->release(1);
    ASSERT_TRUE(caller.awaitReply());
    EXPECT_TRUE(caller.replies()[0].result.has_value());
    EXPECT_EQ(logged(shortForm() + ": paused by the phone"), 1u);
    EXPECT_EQ(logged(shortForm() + ": resumed by the phone"), 1u);
    // Unknown requests are refused and logged nowhere.
    EXPECT_FALSE(jobs->pause(std::string(32, 'e')));
    EXPECT_FALSE(jobs->resume(std::string(32, 'e')));
    EXPECT_FALSE(jobs->cancel(std::string(32, 'e')));
    EXPECT_FALSE(jobs->withdraw(std::string(32, 'e')));
    EXPECT_EQ(logged(std::string(8, 'e')), 0u);
}

TEST_F(DesktopInferenceJobsTest, StopDuringTheRunAnswersCancelledAndWithdrawIsTooLate) {
    Caller caller;
    process(caller);
    ASSERT_TRUE(engine->awaitStart());
    // withdraw is refused once the run has begun; pause and resume are still accepted.
    EXPECT_FALSE(jobs->withdraw(job.requestID()));
    EXPECT_TRUE(jobs->pause(job.requestID()));
    EXPECT_TRUE(jobs->resume(job.requestID()));
    // Cancelling makes the gated engine's wait fail, so the run ends as a cancellation and the
    // answer is the cancelled code.
    EXPECT_TRUE(jobs->cancel(job.requestID()));
    ASSERT_TRUE(caller.awaitReply());
    ASSERT_EQ(caller.replies().size(), 1u);
    EXPECT_EQ(caller.replies()[0].code, "cancelled");
    EXPECT_EQ(engine->runs.load(), 1);
    EXPECT_EQ(logged(shortForm() + ": stopped after "), 1u);
    EXPECT_FALSE(jobsHeld());
}

TEST_F(DesktopInferenceJobsTest, RecordingMidRunWaitsAndRunsTheJobAgainInFull) {
    Caller caller;
    process(caller);
    ASSERT_TRUE(engine->awaitStart());
    // A recording mid-run interrupts the run: the phone hears recording, gets no reply, and the
    // job stays held.
    jobs->setRecordingActive(true);
    ASSERT_TRUE(caller.awaitUpdates(4));
    EXPECT_EQ(caller.updates(),
              (Updates{queued, begun, Update{*EngineProgress::make(1, 2, {})}, recording}));
    EXPECT_TRUE(caller.replies().empty());
    EXPECT_TRUE(jobsHeld());
    EXPECT_EQ(logged(shortForm() + ": a recording stopped it after "), 1u);

    // Ending the recording runs the job again from the start; it is the second run, so gate 2
    // releases it.
    jobs->setRecordingActive(false);
    ASSERT_TRUE(engine->awaitStart());
    engine->release(2);
    ASSERT_TRUE(caller.awaitReply());
    ASSERT_EQ(caller.replies().size(), 1u);
    EXPECT_EQ(resultOf(caller.replies()[0]).requestID(), job.requestID());
    const Update half{*EngineProgress::make(1, 2, {})};
    // Both runs' updates reach the same caller in order, and only the second run's result is
    // replied.
    EXPECT_EQ(caller.updates(), (Updates{queued, begun, half, recording, queued, begun, half}));
    EXPECT_EQ(engine->runs.load(), 2);
}

TEST_F(DesktopInferenceJobsTest, JobOutOfTimeIsAnsweredOnceWithItsMessage) {
    // The operation seems to expire 0.8 s from now: that is the job's limit.
    clockAhead = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        operation.descriptor().expiresAt - std::chrono::system_clock::now() -
        std::chrono::milliseconds(800));
    Caller caller;
    process(caller);
    // The gated engine is never released, so only the time limit ends the run.
    ASSERT_TRUE(caller.awaitReply());
    ASSERT_EQ(caller.replies().size(), 1u);
    EXPECT_EQ(caller.replies()[0].message, "inferenceTimedOut");
    EXPECT_FALSE(caller.replies()[0].code.has_value());
    EXPECT_EQ(engine->runs.load(), 1);
    // The timed-out run is answered as a failure with message inferenceTimedOut and no code, and
    // is not logged as a recording stop.
    EXPECT_EQ(logged(shortForm() + ": a recording stopped it"), 0u);
    EXPECT_EQ(logged(shortForm() + ": failed after "), 1u);
}

TEST_F(DesktopInferenceJobsTest, ExpiredOperationFailsBeforeItIsQueued) {
    // Three hours ahead puts the operation past its expiry.
    clockAhead = std::chrono::hours(3);
    Caller caller;
    process(caller);
    ASSERT_TRUE(caller.awaitReply());
    const auto replied = caller.replies().at(0);
    EXPECT_FALSE(replied.result.has_value());
    EXPECT_TRUE(replied.code.has_value() || replied.message.has_value());
    // The job fails after queued and before begun, so the engine never runs; the test accepts
    // either a code or a message.
    EXPECT_EQ(caller.updates(), Updates{queued});
    EXPECT_EQ(engine->runs.load(), 0);
    EXPECT_EQ(logged(shortForm() + ": failed after "), 1u);
}

TEST_F(DesktopInferenceJobsTest, FailuresAnswerTheirCodeOrTheirMessageCutTo256Characters) {
    std::string long300;
    // Each repeat adds one two-byte character, so long300 is 300 characters and 600 bytes.
    for (int i = 0; i < 300; ++i) long300 += "\xC3\xA4";  // ä
    struct Row {
        std::exception_ptr failure;
        std::optional<std::string> code;
        std::optional<std::string> message;
    };
    std::string cut;
    for (int i = 0; i < 256; ++i) cut += "\xC3\xA4";
    // The message is cut to 256 characters, 512 bytes here, not to 256 bytes. The two backend
    // errors are answered by their phone codes with no message.
    const Row rows[] = {
        {std::make_exception_ptr(std::runtime_error(long300)), std::nullopt, cut},
        {std::make_exception_ptr(CompanionBackendError::transcriptionBackendUnavailable()),
         "model_not_installed", std::nullopt},
        {std::make_exception_ptr(CompanionBackendError::languageNotTranscribed()),
         "language_not_transcribed", std::nullopt},
    };
    for (const auto& row : rows) {
        layoutFailure = row.failure;
        Caller caller;
        process(caller);
        ASSERT_TRUE(caller.awaitReply());
        const auto replied = caller.replies().at(0);
        EXPECT_FALSE(replied.result.has_value());
        EXPECT_EQ(replied.code, row.code);
        EXPECT_EQ(replied.message, row.message);
    }
    // Every failure comes from the layout source, before any engine runs.
    EXPECT_EQ(engine->runs.load(), 0);
}

TEST_F(DesktopInferenceJobsTest, PhoneStateRequests) {
    std::vector<std::string> answers;
    const auto note = [&](const std::string& name) {
        return [&answers, name](bool value) { answers.push_back(name + (value ? " 1" : " 0")); };
    };
    jobs->forgetPairedPhone(note("forget"));
    jobs->phoneCheckIn(PhoneCheckInState(true, std::nullopt), note("checkIn"));
    jobs->removeInheritedOpenRouterKey(note("removeKey"));
    // The answers are checked right after the calls, so all three arrive within them, in call
    // order.
    EXPECT_EQ(answers, (std::vector<std::string>{"forget 0", "checkIn 0", "removeKey 1"}));
    EXPECT_EQ(logged("the phone's OpenRouter key is removed"), 1u);
}

// The transport program's client against the inference program's jobs over a socket pair.
class RelayedInferenceJobsTest : public DesktopInferenceJobsTest {
  protected:
    // The pairs are copied under the lock and closed outside it; each client end is awaited before
    // the base teardown waits for the job thread.
    void TearDown() override {
        std::vector<testing::SocketRelayPair> opened;
        {
            std::lock_guard guard(lock);
            opened = pairs;
        }
        for (const auto& pair : opened) pair.host->close();
        for (const auto& pair : opened) EXPECT_TRUE(pair.awaitClientEnd());
        DesktopInferenceJobsTest::TearDown();
    }

    // The client calls this whenever it needs a connection; each pair is answered by the same
    // handler and kept for teardown.
    std::shared_ptr<DesktopRelayClient> connect() {
        std::lock_guard guard(lock);
        auto pair = testing::SocketRelayPair::make();
        DesktopOperationAnswers::start(pair.host, jobs);
        pairs.push_back(pair);
        return pair.client;
    }

    struct Heard {
        std::mutex lock;
        std::condition_variable changed;
        Updates updates;
        std::vector<PrivateBetaInferenceOutcome> outcomes;
    };
    std::shared_ptr<Heard> process() {
        auto heard = std::make_shared<Heard>();
        client->process(
            job,
            [heard](const Update& update) {
                std::lock_guard guard(heard->lock);
                heard->updates.push_back(update);
                heard->changed.notify_all();
            },
            [heard](PrivateBetaInferenceOutcome outcome) {
                std::lock_guard guard(heard->lock);
                heard->outcomes.push_back(std::move(outcome));
                heard->changed.notify_all();
            });
        return heard;
    }
    // Waits on the heard state's condition until holds is true or the hang limit passes.
    static bool await(Heard& heard, const std::function<bool()>& holds) {
        std::unique_lock guard(heard.lock);
        return heard.changed.wait_for(guard, hang, holds);
    }

    std::mutex lock;
    std::vector<testing::SocketRelayPair> pairs;
    DelayedScheduler scheduler{DelayedScheduler::VirtualTime{}};
    std::shared_ptr<DesktopRelayOperationClient> client =
        DesktopRelayOperationClient::make([this] { return connect(); }, 10, 1, scheduler);
};

TEST_F(RelayedInferenceJobsTest, TransportHearsTheRecordingPauseAndTheResult) {
    auto heard = process();
    ASSERT_TRUE(engine->awaitStart());
    jobs->setRecordingActive(true);
    ASSERT_TRUE(await(*heard, [&] { return heard->updates.size() >= 4; }));
    jobs->setRecordingActive(false);
    ASSERT_TRUE(engine->awaitStart());
    engine->release(2);
    ASSERT_TRUE(await(*heard, [&] { return !heard->outcomes.empty(); }));
    std::lock_guard guard(heard->lock);
    ASSERT_EQ(heard->outcomes.size(), 1u);
    // Index 0 of the outcome is a result, and index 1 is an error.
    ASSERT_EQ(heard->outcomes[0].index(), 0u);
    const auto& result = std::get<0>(heard->outcomes[0]);
    EXPECT_EQ(result.requestID(), job.requestID());
    EXPECT_EQ(result.manifestSHA256(), job.manifestSHA256());
    const Update half{*EngineProgress::make(1, 2, {})};
    // The relayed updates match the local recording test, turn for turn, across both runs.
    EXPECT_EQ(heard->updates, (Updates{queued, begun, half, recording, queued, begun, half}));
    EXPECT_EQ(engine->runs.load(), 2);
}

TEST_F(RelayedInferenceJobsTest, TransportGetsTheCutMessageAndTheTimeOutAsWorkerFailures) {
    std::string long300(300, 'x');
    layoutFailure = std::make_exception_ptr(std::runtime_error(long300));
    auto heard = process();
    ASSERT_TRUE(await(*heard, [&] { return !heard->outcomes.empty(); }));
    {
        std::lock_guard guard(heard->lock);
        try {
            // The 300-character message arrives at the transport as a worker failure whose reason
            // is cut to 256 characters.
            std::rethrow_exception(std::get<1>(heard->outcomes.at(0)));
        } catch (const DesktopWorkerFailure& failure) {
            EXPECT_EQ(failure.reason(), std::string(256, 'x'));
        } catch (...) {
            ADD_FAILURE() << "not a described worker failure";
        }
    }
    layoutFailure = nullptr;
    // Same clock shift as the local timeout test: 0.8 s until expiry.
    clockAhead = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        operation.descriptor().expiresAt - std::chrono::system_clock::now() -
        std::chrono::milliseconds(800));
    auto timedOut = process();
    ASSERT_TRUE(await(*timedOut, [&] { return !timedOut->outcomes.empty(); }));
    std::lock_guard guard(timedOut->lock);
    EXPECT_EQ(timedOut->outcomes.size(), 1u);
    try {
        std::rethrow_exception(std::get<1>(timedOut->outcomes.at(0)));
    } catch (const DesktopWorkerFailure& failure) {
        EXPECT_EQ(failure.reason(), "inferenceTimedOut");
    } catch (...) {
        ADD_FAILURE() << "not a described worker failure";
    }
    // Only the timed-out job reached the engine; the first failed in its layout.
    EXPECT_EQ(engine->runs.load(), 1);
}

}  // namespace
}  // namespace kavri::desktopinferencejobstest
