/*
 * Implements the OpenRouter transport on top of CloudTranscriptionCalls. send issues the cloud
 * send, then asks whether the request waits in line, and blocks on a one-shot slot bounded by the
 * reply time-out and the job's cancellation token. LineHold ties the waits and turn replies to
 * pausing and resuming the job, and is ended right after the wait so the request's pause does not
 * outlive it. Every outcome except an HTTP reply, keyMissing or requestRefused sends a cancel to
 * the cloud program before the error is thrown.
 */
#include "inference/service/CloudTranscriptionClient.hpp"

#include <chrono>
#include <utility>

#include "backend/host/OneShotReply.hpp"
#include "backend/models/TranscriptionCancellation.hpp"
#include "logging/KavriLog.hpp"
#include "logging/LoggedSizes.hpp"
#include "platform/system/Mutex.hpp"
#include "platform/system/UuidText.hpp"

namespace kavri {

namespace {

using Case = OpenRouterTranscriptionError::Case;
using Holder = TranscriptionCancellation::PauseHolder;
using Seconds = std::chrono::duration<double>;
constexpr std::string_view cloudClientLogArea = "cloud";

// One request's hold of its job while the request waits behind another OpenRouter step. Every
// pause happens under the lock and only before the wait ended, and each is matched by exactly
// one resume (on the turn or at the end of the wait).
class LineHold {
  public:
    explicit LineHold(std::shared_ptr<TranscriptionCancellation> job) : job_(std::move(job)) {}

    // Pauses the job unless the wait has ended; answers whether it did.
    bool hold() {
        MutexLock guard(lock_);
        // A waits reply that arrives after send's wait ended must not pause the job: end has
        // already run its release, so nothing would resume it.
        if (ended_) return false;
        held_ = true;
        job_->pause(Holder::openRouterLine);
        return true;
    }
    void release() {
        MutexLock guard(lock_);
        // release runs on the turn reply and again from end; held_ makes the second call a no-op,
        // so each pause has exactly one resume.
        if (!held_) return;
        held_ = false;
        job_->resume(Holder::openRouterLine);
    }
    // Once ended_ is set under the lock, a racing hold either paused before it (and is resumed by
    // the release below) or sees ended_ and does nothing.
    void end() {
        {
            MutexLock guard(lock_);
            ended_ = true;
        }
        release();
    }

  private:
    const std::shared_ptr<TranscriptionCancellation> job_;
    Mutex lock_;
    // held_ is true while this hold's pause on the job is in force; ended_ is true once send's
    // wait is over.
    bool held_ GUARDED_BY(lock_) = false;
    bool ended_ GUARDED_BY(lock_) = false;
};

// Only a true waits reply, arriving while the wait is still running, pauses the job, logs the wait
// and asks for the turn, whose reply resumes the job.
void followTurnOrder(const std::shared_ptr<CloudTranscriptionCalls>& calls,
                     const std::string& requestID, const std::string& tag,
                     std::shared_ptr<LineHold> hold) {
    // The callbacks keep calls alive, not the client: a late reply still finds what it needs.
    calls->waits(requestID, [calls, requestID, tag, hold](bool waiting) {
        if (!waiting || !hold->hold()) return;
        KavriLog::info(cloudClientLogArea, tag + ": waits for another OpenRouter step");
        calls->turn(requestID, [hold] { hold->release(); });
    });
}

}  // namespace

CloudTranscriptionClient::CloudTranscriptionClient(std::shared_ptr<CloudTranscriptionCalls> calls,
                                                   double replyTimeout)
    : calls_(std::move(calls)), replyTimeout_(replyTimeout) {}

// Blocks at most shortcutSeconds; a time-out gives false, the same as a false answer.
bool CloudTranscriptionClient::keyStored() {
    auto slot = std::make_shared<OneShotReply<bool>>();
    calls_->keyStored([slot](bool stored) { slot->finish(stored); });
    return slot->wait(Seconds(CloudTranscriptionCalls::shortcutSeconds)).value_or(false);
}

OpenRouterTranscriptionResponse CloudTranscriptionClient::send(
    const std::string& requestBody,
    const std::shared_ptr<TranscriptionCancellation>& cancellation) {
    // A job cancelled before sending throws at once: nothing is sent to the cloud program and
    // nothing is logged.
    if (cancellation->isCancelled()) throw OpenRouterTranscriptionError(Case::cancelled);
    const std::string requestID = randomUuidText();
    // The first eight characters of the id tag every log line of this request.
    const std::string tag = requestID.substr(0, 8);
    const auto start = std::chrono::steady_clock::now();
    KavriLog::info(cloudClientLogArea,
                   tag + ": sends " + LoggedSizes::grouped(std::ssize(requestBody)) + " bytes");

    auto slot = std::make_shared<OneShotReply<CloudTranscriptionCalls::SendResult>>();
    // The send call is issued before followTurnOrder asks waits, so the cloud program sees send
    // first and waits second for the same requestID.
    calls_->send(requestID, requestBody,
                 [slot](CloudTranscriptionCalls::SendResult result) { slot->finish(result); });
    auto hold = std::make_shared<LineHold>(cancellation);
    followTurnOrder(calls_, requestID, tag, hold);
    // Passing the token lets the wait end early on cancellation and, as the header states, leaves
    // paused time out of replyTimeout_; an empty result means no reply came.
    auto result = slot->wait(Seconds(replyTimeout_), cancellation.get());
    // Ending the hold right after the wait, whatever its outcome, clears any line pause and stops
    // later waits replies from adding one.
    hold->end();
    const auto milliseconds = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - start)
                                                 .count());

    // failure stays null when no reply came, whether the wait timed out or was cancelled.
    const OpenRouterTranscriptionError* failure = nullptr;
    if (result) {
        if (const auto* response = std::get_if<OpenRouterTranscriptionResponse>(&*result)) {
            KavriLog::info(cloudClientLogArea,
                           tag + ": HTTP " + std::to_string(response->status) + " in " +
                               milliseconds + " ms, " +
                               LoggedSizes::grouped(std::ssize(response->body)) + " bytes");
            return *response;
        }
        failure = &std::get<OpenRouterTranscriptionError>(*result);
        // These two failures mean the cloud program did not send the request, so they are rethrown
        // as they are, with no cancel call.
        if (failure->kind() == Case::keyMissing || failure->kind() == Case::requestRefused) {
            KavriLog::warning(cloudClientLogArea,
                              tag + ": not sent: " + std::string(failure->rawValue()));
            throw *failure;
        }
    }

    // Time-outs, cancellations and all other failures cancel the request at the cloud program,
    // waiting at most shortcutSeconds for its acknowledgement; a missing acknowledgement is
    // ignored.
    auto cancelled = std::make_shared<OneShotReply<bool>>();
    calls_->cancel(requestID, [cancelled] { cancelled->finish(true); });
    cancelled->wait(Seconds(CloudTranscriptionCalls::shortcutSeconds));

    // Checked after the cancel, so a job cancelled during the wait reports cancelled even if a
    // failure reply also arrived.
    if (cancellation->isCancelled()) {
        KavriLog::info(cloudClientLogArea, tag + ": stopped after " + milliseconds + " ms");
        throw OpenRouterTranscriptionError(Case::cancelled);
    }
    if (!failure) {
        KavriLog::warning(cloudClientLogArea, tag + ": no answer within " + milliseconds + " ms");
    } else {
        KavriLog::warning(cloudClientLogArea, tag + ": failed after " + milliseconds +
                                                  " ms: " + std::string(failure->rawValue()));
    }
    throw OpenRouterTranscriptionError(Case::requestFailed);
}

}  // namespace kavri
