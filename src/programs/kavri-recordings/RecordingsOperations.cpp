/*
 * Runs the recordings program's operations on one worker thread that drains a lock-guarded task
 * queue in order. process decodes a job, records it in running_ by request ID and queues run,
 * which takes up any name nameArrivingCopy opened for it, asks the processor for a sealed answer
 * and replies; cancel and withdraw reach the job through its cancellation token and JobStart while
 * it waits or runs. Every field shared with the worker (tasks, ending flag, running jobs, names,
 * current copy name) is touched only under lock_. The destructor sets the ending flag, cancels
 * every known job and joins, after which waiting tasks run with the flag set.
 */
#include "programs/kavri-recordings/RecordingsOperations.hpp"

#include "backend/host/CompanionBackendError.hpp"
#include "backend/host/PrivateBetaOperationFailureCode.hpp"
#include "backend/jobs/PrivateBetaInferenceDescriptors.hpp"
#include "backend/jobs/PrivateBetaPersistentOperationStore.hpp"
#include "backend/models/ModelCatalog.hpp"
#include "logging/KavriLog.hpp"
#include "platform/text/UnicodeCounts.hpp"
#include "platform/time/UtcMilliseconds.hpp"

namespace kavri {

namespace {

// Log area for every message this handler writes.
constexpr std::string_view area = "recordings";

// This program runs no engines: a transcription or speaker stage sent here fails as
// unavailable.
LocalStageRunner noStages(const std::filesystem::path& state) {
    // The only factory registered throws when asked for an engine, so any transcription stage
    // fails as unavailable; no engine is ever built.
    EngineRegistry<TranscriptionEngine> engines(
        std::string(ModelCatalog::parakeetBackendID), std::nullopt, nullptr,
        {{std::string(ModelCatalog::parakeetBackendID),
          []() -> std::shared_ptr<TranscriptionEngine> {
              throw CompanionBackendError::transcriptionBackendUnavailable();
          }}});
    return LocalStageRunner(std::move(engines),
                            ActiveBackendStore(state, EngineStage::transcription),
                            std::shared_ptr<SpeakerIdentificationEngine>(), std::nullopt);
}

}  // namespace

// JobStart is shared so withdraw (reader thread) and run (worker) decide through it which of them
// comes first.
struct RecordingsOperations::Job {
    PrivateBetaInferenceJobDescriptor descriptor;
    std::shared_ptr<TranscriptionCancellation> token;
    Reply reply;
    std::shared_ptr<JobStart> start = std::make_shared<JobStart>();
};

// worker_ is the last member, so every field above is initialised before the thread starts running
// work().
RecordingsOperations::RecordingsOperations(std::filesystem::path sealedJobs,
                                           std::filesystem::path state,
                                           CredentialsSource credentials,
                                           PrivateBetaOperationHooks hooks,
                                           std::function<bool()> removeKey, Clock now)
    : sealedJobs_(std::move(sealedJobs)),
      state_(std::move(state)),
      credentials_(std::move(credentials)),
      hooks_(std::move(hooks)),
      removeKey_(std::move(removeKey)),
      now_(std::move(now)),
      worker_([this] { work(); }) {}

// Cancelling every token under the lock lets a running job stop early; join then waits for the
// task in hand to return.
RecordingsOperations::~RecordingsOperations() {
    {
        const std::lock_guard guard(lock_);
        ending_ = true;
        for (auto& [id, job] : running_) job->token->cancel();
    }
    wake_.notify_all();
    worker_.join();
}

void RecordingsOperations::enqueue(std::function<void()> task) {
    {
        const std::lock_guard guard(lock_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void RecordingsOperations::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [this] { return ending_ || !tasks_.empty(); });
            // Ending wins over pending tasks: the loop leaves them for the drain below.
            if (ending_) break;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
    // Jobs still waiting hear that they did not run.
    std::deque<std::function<void()>> left;
    {
        const std::lock_guard guard(lock_);
        left.swap(tasks_);
    }
    // These tasks run with ending_ set, so each job replies with no result, code or message; a
    // waiting key removal still calls removeKey_ and completes.
    for (auto& task : left) task();
}

void RecordingsOperations::process(const Bytes& descriptor, Progress, Reply reply) {
    std::shared_ptr<Job> job;
    try {
        job = std::make_shared<Job>(
            Job{PrivateBetaInferenceJobDescriptor::decode(textOf(descriptor)),
                std::make_shared<TranscriptionCancellation>(), std::move(reply)});
    } catch (const std::exception&) {
        KavriLog::error(area, "a job arrived that could not be read");
        reply(std::nullopt, std::nullopt, std::nullopt);
        return;
    }
    {
        const std::lock_guard guard(lock_);
        // Registered before queuing so cancel and withdraw can find a job still waiting; a second
        // job with the same request ID replaces this entry.
        running_[job->descriptor.requestID()] = job;
    }
    enqueue([this, job] { run(job); });
}

void RecordingsOperations::run(const std::shared_ptr<Job>& job) {
    const std::string& id = job->descriptor.requestID();
    bool ending = false;
    {
        const std::lock_guard guard(lock_);
        ending = ending_;
        const auto name = names_.find(id);
        // The name nameArrivingCopy opened for this request becomes runningCopy_, which
        // runningCopyName returns while answer runs.
        runningCopy_ = name == names_.end() ? std::nullopt : std::optional(name->second);
    }
    std::optional<Bytes> result;
    std::optional<std::string> code;
    std::optional<std::string> message;
    if (ending) {
        // Ends without an answer; the phone sends the job again.
    } else if (job->token->isCancelled() || !job->start->begin()) {
        KavriLog::info(area, shortForm(id) + ": stopped before it began");
        code = "cancelled";
    } else {
        try {
            result = bytesOf(answer(*job));
            KavriLog::info(area, shortForm(id) + ": done");
        } catch (const std::exception& failure) {
            KavriLog::error(area, shortForm(id) + ": failed", failure);
            // A failure with a known operation code is reported by that code only; any other keeps
            // just its message.
            if (const auto known = PrivateBetaOperationFailureCodes::of(failure)) {
                code = std::string(PrivateBetaOperationFailureCodes::rawValue(*known));
            } else {
                const std::string_view text = failure.what();
                message = failureMessage(text);
            }
        }
    }
    {
        // Removed before replying, so a cancel or withdraw arriving after the answer returns
        // false.
        const std::lock_guard guard(lock_);
        running_.erase(id);
        names_.erase(id);
        runningCopy_.reset();
    }
    job->reply(std::move(result), std::move(code), std::move(message));
}

// Holds the stored operation, loads its completed descriptor and trust at one clock reading cut to
// milliseconds, then has the processor seal the answer with fresh credentials and the engine-less
// stage runner.
std::string RecordingsOperations::answer(const Job& job) {
    const auto& descriptor = job.descriptor;
    PrivateBetaPersistentOperationStore store(sealedJobs_);
    auto operationHold = store.hold(descriptor.requestID());
    const std::chrono::system_clock::time_point now = cutToMilliseconds(now_());
    const auto operation =
        store.completedDescriptor(descriptor.requestID(), descriptor.manifestSHA256(), now);
    const auto trust = store.loadOperationalTrust(operation, now);
    const auto credentials = credentials_();
    const PrivateBetaOperationInferenceProcessor processor(credentials.pairKeys, noStages(state_),
                                                           credentials.signer, hooks_);
    const auto sealed = processor.process(operation, trust, now, job.token, {}, {});
    // The hold is ended explicitly only after sealing succeeds.
    operationHold.end();
    return PrivateBetaInferenceResultDescriptor(sealed.requestID, sealed.manifestSHA256,
                                                sealed.ciphertextSHA256)
        .encode();
}

std::optional<std::string> RecordingsOperations::runningCopyName() const {
    const std::lock_guard guard(lock_);
    return runningCopy_;
}

// False when the request is unknown: never arrived, undecodable, or already answered.
bool RecordingsOperations::markCancelled(const std::string& requestID) {
    const std::lock_guard guard(lock_);
    const auto found = running_.find(requestID);
    if (found == running_.end()) return false;
    found->second->token->cancel();
    return true;
}

bool RecordingsOperations::cancel(const std::string& requestID) {
    return markCancelled(requestID);
}

bool RecordingsOperations::withdraw(const std::string& requestID) {
    {
        const std::lock_guard guard(lock_);
        const auto found = running_.find(requestID);
        // withdraw on JobStart succeeds only for a job that has not begun; a running job is left
        // untouched.
        if (found == running_.end() || !found->second->start->withdraw()) return false;
        found->second->token->cancel();
    }
    KavriLog::info(area, shortForm(requestID) + ": withdrawn by the phone before it began");
    return true;
}

// Pausing and resuming are never offered; both always answer false.
bool RecordingsOperations::pause(const std::string&) {
    return false;
}

bool RecordingsOperations::resume(const std::string&) {
    return false;
}

void RecordingsOperations::removeInheritedOpenRouterKey(Completion completion) {
    // Queued behind earlier jobs so the removal keeps arrival order; a thrown error is logged and
    // reported as false.
    enqueue([this, completion = std::move(completion)] {
        bool removed = false;
        try {
            removed = removeKey_ && removeKey_();
        } catch (const std::exception& failure) {
            KavriLog::error(area, "the phone's OpenRouter key could not be removed", failure);
        }
        completion(removed);
    });
}

void RecordingsOperations::forgetPairedPhone(Completion completion) {
    // Answered on the caller's thread, not queued.
    completion(false);
}

void RecordingsOperations::nameArrivingCopy(const PrivateBetaSealedCopyName& name) {
    // Runs on the caller's thread; a name that fails to open is logged and nothing is kept for the
    // request.
    try {
        PrivateBetaPersistentOperationStore store(sealedJobs_);
        const std::chrono::system_clock::time_point now = cutToMilliseconds(now_());
        const auto admitted = store.admittedOperation(name.requestID, name.manifestSHA256, now);
        const auto credentials = credentials_();
        auto opened = PrivateBetaOperationInferenceProcessor::openCopyName(
            admitted.manifest, admitted.trust, *credentials.pairKeys, name.sequence, name.nonce,
            name.ciphertext, now);
        const std::lock_guard guard(lock_);
        // Kept until a run of that request ID ends and erases it.
        names_[name.requestID] = std::move(opened);
    } catch (const std::exception& failure) {
        KavriLog::warning(area, shortForm(name.requestID) + ": the copy's name does not open",
                          failure);
    }
}

}  // namespace kavri
