/*
 * Carries out queued jobs on the serial thread: perform takes each job through the install wait,
 * the idle gate and the job line, in that order, then starts the work and the gate's watcher on
 * threads of their own and waits for the work's one-shot reply under the deadline. The run's
 * token, the reply and the watcher's stop token are shared pointers held by each thread, so a
 * thread that outlives perform still touches live objects. Whatever path a job takes, perform
 * calls its completion exactly once before releasing the job line.
 */
#include "backend/jobs/PrivateBetaInferenceJobQueue.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/host/CompanionHost.hpp"
#include "backend/host/OneShotReply.hpp"
#include "logging/KavriLog.hpp"

namespace kavri {

namespace {

// One pause serves both the job line's retries and the install wait's polls.
constexpr auto retryPause = std::chrono::milliseconds(100);

using Box = std::shared_ptr<void>;

// What the work gave: its boxed value or its error.
struct Answer {
    // Null when the work threw; error is then set.
    Box value;
    std::exception_ptr error;
};

std::exception_ptr cancelled() {
    return std::make_exception_ptr(CompanionBackendError::inferenceCancelled());
}

std::exception_ptr timedOut() {
    return std::make_exception_ptr(CompanionBackendError::inferenceTimedOut());
}

bool isCancelled(const TranscriptionCancellation* token) {
    return token != nullptr && token->isCancelled();
}

// A null lock with cancelled false means the job goes on without the line, either because none is
// configured or because its file could not be opened.
struct JobLine {
    std::unique_ptr<CompanionFileLock> lock;
    bool cancelled = false;
};

// Takes the job line exclusively, trying again every 0.1 s until the token is cancelled. A file
// that cannot be opened lets the job go on without the line.
JobLine takeJobLine(const std::filesystem::path& file, const TranscriptionCancellation* token) {
    const auto primitives = CompanionHost::primitives();
    while (true) {
        try {
            // A null lock means another holder has the line; a throw means the file cannot be
            // opened, and the default JobLine lets the job go on unlocked.
            if (auto lock = primitives->tryLock(file, true)) return {std::move(lock), false};
        } catch (const std::exception&) {
            return {};
        }
        // Cancellation is checked only after a refused try, so a free line is taken even by a job
        // cancelled a moment before.
        if (isCancelled(token)) return {nullptr, true};
        std::this_thread::sleep_for(retryPause);
    }
}

}  // namespace

PrivateBetaInferenceJobQueue::PrivateBetaInferenceJobQueue(
    std::string label, std::optional<std::filesystem::path> jobLine,
    std::shared_ptr<ComputerIdleGate> idleGate, std::optional<ComputerJobsHeld> installs)
    : label_(std::move(label)),
      parts_(std::make_shared<const Parts>(
          Parts{std::move(jobLine), std::move(idleGate), std::move(installs)})),
      jobs_("kavri-jobs") {
    if (parts_->jobLine && parts_->idleGate) parts_->idleGate->quietWhileHeld(*parts_->jobLine);
}

std::filesystem::path PrivateBetaInferenceJobQueue::sharedJobLine(
    const std::filesystem::path& stateDirectory) {
    return stateDirectory / jobLineFileName;
}

void PrivateBetaInferenceJobQueue::enqueue(Job job) {
    // The lambda holds its own copy of the shared Parts, so a job posted before the queue is
    // released still finds them.
    jobs_.post([parts = parts_, job = std::move(job)] { perform(*parts, job); });
}

bool PrivateBetaInferenceJobQueue::waitForInstalls(const ComputerJobsHeld& installs,
                                                   const TranscriptionCancellation* cancellation,
                                                   const ComputerBusy& busy) {
    // With no install held, the answer still reports a cancel that came earlier.
    if (!installs.any()) return !isCancelled(cancellation);
    if (isCancelled(cancellation)) return false;
    KavriLog::info("busy", "a job waits for a model to finish installing");
    if (busy) busy(true);
    while (true) {
        std::this_thread::sleep_for(retryPause);
        // The loop leaves on the first poll that finds no install held or a cancelled token, and
        // busy(false) is told either way.
        if (installs.any() && !isCancelled(cancellation)) continue;
        if (busy) busy(false);
        return !isCancelled(cancellation);
    }
}

void PrivateBetaInferenceJobQueue::perform(const Parts& parts, const Job& job) {
    // A failed job's completion always gets a null value with the error.
    const auto fail = [&](std::exception_ptr error) { job.completion(nullptr, std::move(error)); };
    const TranscriptionCancellation* given = job.cancellation.get();

    // Checking before any wait means a job cancelled early creates or tries no lock file.
    if (isCancelled(given)) return fail(cancelled());
    if (parts.installs && !waitForInstalls(*parts.installs, given, job.computerBusy)) {
        return fail(cancelled());
    }
    if (parts.idleGate && !parts.idleGate->waitUntilIdle(given, job.computerBusy)) {
        return fail(cancelled());
    }
    JobLine line;
    if (parts.jobLine) {
        line = takeJobLine(*parts.jobLine, given);
        // Only a cancel seen while the line was refused ends the job here; an unopenable file does
        // not.
        if (line.cancelled) return fail(cancelled());
    }
    // The line stays taken until the completion has been told, whichever way the job ends.
    if (job.start && !job.start->begin()) return fail(cancelled());
    // onTurn runs only after every wait has passed and the start was not withdrawn.
    if (job.onTurn) job.onTurn();

    // Without a given token, a new one lets the deadline still tell the work to stop.
    const auto token =
        job.cancellation ? job.cancellation : std::make_shared<TranscriptionCancellation>();
    // The reply outlives perform through the work thread's copy, so a late finish never writes
    // into a freed object.
    const auto reply = std::make_shared<OneShotReply<Answer>>();
    // A token of its own for the watcher, so that ending the watcher never cancels the work.
    const auto stopWatching = std::make_shared<TranscriptionCancellation>();
    try {
        startJobThread("kavri-job-run", [work = job.work, token, reply] {
            try {
                reply->finish({work(*token), nullptr});
            } catch (...) {
                reply->finish({nullptr, std::current_exception()});
            }
        });
        if (parts.idleGate) {
            startJobThread("kavri-job-run",
                           [gate = parts.idleGate, token, stopWatching, busy = job.computerBusy] {
                               gate->watch(*token, *stopWatching, busy);
                           });
        }
    } catch (...) {
        // No thread for the work or its watcher: the job cannot run at all.
        token->cancel();
        // Both are cancelled because the work thread may have started before the watcher's start
        // threw.
        stopWatching->cancel();
        return fail(std::current_exception());
    }

    // Empty when the deadline passes or the token is cancelled before the work answers.
    const auto answer = reply->wait(std::chrono::duration<double>(job.deadline), token.get());
    if (answer) {
        job.completion(answer->value, answer->error);
    } else {
        // Read before cancel() below, else a timeout would be reported as a cancel.
        const bool wasCancelled = token->isCancelled();
        // The work watches the token: this tells it to stop; its late answer reaches nobody.
        token->cancel();
        fail(wasCancelled ? cancelled() : timedOut());
    }
    // The watcher is stopped only after the completion ran, and the line is freed last.
    stopWatching->cancel();
    line.lock.reset();
}

}  // namespace kavri
