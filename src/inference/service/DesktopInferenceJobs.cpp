/*
 * Runs the phone's sealed inference jobs on the desktop. process decodes a descriptor and records
 * a Listener per request id; a repeat while the job is held only replaces who hears it. It then
 * takes the jobs-held hold, registers the job with operationStops_ and queues it behind
 * recordingHold_. On its turn, body works out a time limit and hands work to jobs_, whose outcome
 * goes to complete. complete either suspends the job so it runs again after a recording, or ends
 * it through reply, which releases the hold, removes the listener and answers with a result, a
 * code or a message. Progress reaches the current listener through send.
 */
#include "inference/service/DesktopInferenceJobs.hpp"

#include <algorithm>
#include <utility>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/host/CompanionFileLock.hpp"
#include "backend/host/PrivateBetaOperationFailureCode.hpp"
#include "backend/jobs/PrivateBetaInferenceDescriptors.hpp"
#include "backend/jobs/PrivateBetaOperationInferenceProcessor.hpp"
#include "backend/jobs/PrivateBetaPersistentOperationStore.hpp"
#include "logging/KavriLog.hpp"
#include "platform/errors/KavriError.hpp"
#include "platform/text/UnicodeCounts.hpp"

namespace kavri {
namespace {

constexpr std::string_view area = "inference";

// Whole milliseconds elapsed on the steady clock, used in the log lines.
std::int64_t millisecondsSince(std::chrono::steady_clock::time_point started) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started)
        .count();
}

// Only a CompanionBackendError of kind inferenceTimedOut counts as a timeout. Every other error,
// including one that is not a std::exception, does not.
bool isTimedOut(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CompanionBackendError& failure) {
        return failure.kind() == CompanionBackendError::Case::inferenceTimedOut;
    } catch (...) {
        return false;
    }
}

// Only a type name reaches the log, never the message text; errors other than KavriError log as
// "exception".
std::string unqualifiedTypeName(const std::exception& error) {
    if (const auto* own = dynamic_cast<const KavriError*>(&error)) return own->typeName();
    return "exception";
}

}  // namespace

// Who hears a held job: replaced whole when a later caller takes the job over.
struct DesktopInferenceJobs::Listener {
    // Guards both functions. Senders and reply copy a function out under this lock and call it
    // after releasing the lock.
    Mutex lock;
    Progress progress GUARDED_BY(lock);
    Reply reply GUARDED_BY(lock);
};

// One held job: its identifiers, its descriptor's bytes and the jobs-held hold until its reply.
struct DesktopInferenceJobs::Held {
    // The key into listeners_ and operationStops_, and the id in every log line and update.
    std::string requestID;
    std::string manifestSHA256;
    // The descriptor's text, kept so that body and work can decode it again.
    std::string descriptor;
    Mutex lock;
    // Moved out and released in reply before the listener hears. It stays null when no job line
    // was given.
    std::unique_ptr<CompanionFileLock> jobsHeld GUARDED_BY(lock);
};

// Returns a shared_ptr, which process, body and work need for their weak_from_this and
// shared_from_this calls.
std::shared_ptr<DesktopInferenceJobs> DesktopInferenceJobs::make(
    Layout layout, CredentialsSource credentials, Stages stages,
    RemoveInheritedKey removeInheritedKey, std::optional<std::filesystem::path> jobLine,
    std::shared_ptr<ComputerIdleGate> idleGate, std::optional<ComputerJobsHeld> installs,
    Clock now) {
    return std::shared_ptr<DesktopInferenceJobs>(new DesktopInferenceJobs(
        std::move(layout), std::move(credentials), std::move(stages), std::move(removeInheritedKey),
        std::move(jobLine), std::move(idleGate), std::move(installs), std::move(now)));
}

DesktopInferenceJobs::DesktopInferenceJobs(Layout layout, CredentialsSource credentials,
                                           Stages stages, RemoveInheritedKey removeInheritedKey,
                                           std::optional<std::filesystem::path> jobLine,
                                           std::shared_ptr<ComputerIdleGate> idleGate,
                                           std::optional<ComputerJobsHeld> installs, Clock now)
    : layout_(std::move(layout)),
      credentials_(std::move(credentials)),
      stages_(std::move(stages)),
      removeInheritedKey_(std::move(removeInheritedKey)),
      now_(std::move(now)),
      jobs_(queueLabel, jobLine, std::move(idleGate), std::move(installs)),
      held_(jobLine ? std::optional(ComputerJobsHeld::forJobLine(*jobLine)) : std::nullopt) {}

// The clock's time cut to whole milliseconds, so the expiry checks and the stored times share one
// precision.
UtcMilliseconds DesktopInferenceJobs::nowCut() const {
    return cutToMilliseconds(now_());
}

// Gives the run's limit in seconds. It is the smaller of the time left until expiry and the job's
// duration with a one-hour floor plus 300 s, and never below zero. For example, a 1,800,000 ms
// duration is raised to 3,600,000, giving 3,900 s; with 2,000 s left until expiry the limit is
// 2,000, and with the expiry passed it is 0.
double DesktopInferenceJobs::timeLimit(std::int64_t durationMilliseconds, UtcMilliseconds expiresAt,
                                       UtcMilliseconds now) {
    const double untilExpiry = static_cast<double>((expiresAt - now).count()) / 1000.0;
    const double allowed =
        static_cast<double>(std::max<std::int64_t>(durationMilliseconds, 3'600'000)) / 1000.0 +
        300.0;
    return std::max(0.0, std::min(untilExpiry, allowed));
}

void DesktopInferenceJobs::process(const Bytes& descriptor, Progress progress, Reply reply) {
    std::optional<PrivateBetaInferenceJobDescriptor> job;
    try {
        // A descriptor that cannot be decoded gets one reply with all three parts empty. No
        // listener is kept and no job is queued for it.
        job.emplace(PrivateBetaInferenceJobDescriptor::decode(textOf(descriptor)));
    } catch (const std::exception&) {
        KavriLog::error(area, "a job arrived that could not be read");
        reply(std::nullopt, std::nullopt, std::nullopt);
        return;
    }
    const std::string& id = job->requestID();
    // Runs under the map's own update. An existing listener for the id means the job is already
    // held, so only its functions are swapped and the run's eventual reply reaches the later
    // caller.
    const bool takenOver = listeners_.update([&](auto& listeners) {
        const auto found = listeners.find(id);
        if (found != listeners.end()) {
            MutexLock guard(found->second->lock);
            found->second->progress = std::move(progress);
            found->second->reply = std::move(reply);
            return true;
        }
        auto fresh = std::make_shared<Listener>();
        {
            MutexLock guard(fresh->lock);
            fresh->progress = std::move(progress);
            fresh->reply = std::move(reply);
        }
        listeners.emplace(id, std::move(fresh));
        return false;
    });
    // A job taken over is not queued a second time; the first run goes on.
    if (takenOver) {
        KavriLog::info(area, shortForm(id) + ": asked again while held; the later caller hears it");
        return;
    }
    auto held = std::make_shared<Held>();
    held->requestID = id;
    held->manifestSHA256 = job->manifestSHA256();
    held->descriptor = std::string(textOf(descriptor));
    // The jobs-held hold is taken before the job is queued and kept until reply releases it.
    if (held_) {
        auto jobsHeld = held_->hold();
        MutexLock guard(held->lock);
        held->jobsHeld = std::move(jobsHeld);
    }
    operationStops_.registerJob(id);
    KavriLog::debug(area, shortForm(id) + ": waits for its turn");
    // If a recording is on now, the phone hears at once that the job waits for it.
    if (recordingHold_.isActive()) send(id, {PrivateBetaJobTurn::recording});
    // A weak pointer, so a job still waiting in recordingHold_ after the jobs are gone ends its
    // turn with done(false) and nothing else.
    std::weak_ptr<DesktopInferenceJobs> weakSelf = weak_from_this();
    recordingHold_.whenIdle(RecordingHold::InterruptibleJob(
        [weakSelf, held](std::shared_ptr<TranscriptionCancellation> token,
                         RecordingHold::Completion done) {
            if (auto self = weakSelf.lock()) {
                self->body(held, token, done);
            } else {
                done(false);
            }
        }));
}

void DesktopInferenceJobs::body(const std::shared_ptr<Held>& job,
                                const std::shared_ptr<TranscriptionCancellation>& token,
                                const RecordingHold::Completion& done) {
    const std::string& id = job->requestID;
    // Tells the phone that its turn has come, before the check for a stop.
    send(id, {PrivateBetaJobTurn::queued});
    // begin fails for a job that was stopped while it waited. Its turn then ends with done(false)
    // and it is answered "cancelled".
    if (!operationStops_.begin(id, token)) {
        KavriLog::info(area, shortForm(id) + ": stopped before it began");
        done(false);
        reply(job, std::nullopt, "cancelled", std::nullopt);
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    KavriLog::info(area, shortForm(id) + ": begins");
    // Stays 0 only when the try below throws, and that path returns.
    double limit = 0;
    try {
        // Reads the sealed operation only to work out the limit. Any failure here goes to complete
        // like a failed run, so the phone still gets an answer.
        const auto descriptor = PrivateBetaInferenceJobDescriptor::decode(job->descriptor);
        const auto layout = layout_();
        PrivateBetaPersistentOperationStore store(layout.sealedJobs);
        const auto now = nowCut();
        const auto operation =
            store.completedDescriptor(descriptor.requestID(), descriptor.manifestSHA256(), now);
        limit = timeLimit(operation.durationMilliseconds, operation.expiresAt, now);
    } catch (const std::exception&) {
        complete(job, token, done, started,
                 PrivateBetaInferenceJobQueue::Outcome<std::string>(std::in_place_index<1>,
                                                                    std::current_exception()));
        return;
    }
    // Each callback holds a shared_ptr to the jobs, which keeps them alive until jobs_ is done
    // with the run.
    const auto self = shared_from_this();
    try {
        // Hands jobs_ the work, the limit in seconds, the token, operationStops_'s start for this
        // id, a busy notice, a begun notice and the completion. A throw from run itself is also
        // answered through complete.
        jobs_.run<std::string>(
            [self, job, token](TranscriptionCancellation&) { return self->work(job, token); },
            limit, token, operationStops_.start(id),
            [self, id](bool busy) {
                self->send(id, {PrivateBetaInferenceUpdate::ComputerBusy{busy}});
            },
            [self, id] { self->send(id, {PrivateBetaJobTurn::begun}); },
            [self, job, token, done,
             started](PrivateBetaInferenceJobQueue::Outcome<std::string> outcome) {
                self->complete(job, token, done, started, std::move(outcome));
            });
    } catch (const std::exception&) {
        complete(job, token, done, started,
                 PrivateBetaInferenceJobQueue::Outcome<std::string>(std::in_place_index<1>,
                                                                    std::current_exception()));
    }
}

std::string DesktopInferenceJobs::work(const std::shared_ptr<Held>& job,
                                       const std::shared_ptr<TranscriptionCancellation>& token) {
    const std::string& id = job->requestID;
    std::weak_ptr<DesktopInferenceJobs> weakSelf = weak_from_this();
    // Watches the token's pause holders and forwards only changes to openRouterLine, with whether
    // it is still held. The weak pointer drops updates once the jobs are gone.
    token->observeHolders([weakSelf, id](TranscriptionCancellation::PauseHolder changed,
                                         const TranscriptionCancellation::PauseHolders& holders) {
        using Holder = TranscriptionCancellation::PauseHolder;
        if (changed != Holder::openRouterLine) return;
        if (auto self = weakSelf.lock()) {
            self->send(id, {PrivateBetaInferenceUpdate::OpenRouterLine{
                               holders.contains(Holder::openRouterLine)}});
        }
    });
    const auto descriptor = PrivateBetaInferenceJobDescriptor::decode(job->descriptor);
    const auto layout = layout_();
    PrivateBetaPersistentOperationStore store(layout.sealedJobs);
    // Holds the stored operation while it runs; end() is reached only once the result has been
    // encoded.
    auto operationHold = store.hold(descriptor.requestID());
    // One millisecond time serves reading the operation, loading its trust and processing.
    const std::chrono::system_clock::time_point now = nowCut();
    const auto operation =
        store.completedDescriptor(descriptor.requestID(), descriptor.manifestSHA256(), now);
    const auto trust = store.loadOperationalTrust(operation, now);
    const auto credentials = credentials_();
    const PrivateBetaOperationInferenceProcessor processor(credentials.pairKeys, stages_(layout),
                                                           credentials.signer);
    const auto answer = processor.process(
        operation, trust, now, token,
        [this, id](const EngineProgress& progress) { send(id, {progress}); },
        [this, id](const PrivateBetaSealedLines& lines) {
            try {
                sendOrThrow(id, {lines});
            } catch (const std::exception& error) {
                KavriLog::warning(
                    area, "a step's lines could not be sent: " + unqualifiedTypeName(error));
            }
        });
    // The result holds only the request id, the manifest hash and the ciphertext hash. complete
    // turns its encoded text into the reply's bytes.
    const std::string result = PrivateBetaInferenceResultDescriptor(
                                   answer.requestID, answer.manifestSHA256, answer.ciphertextSHA256)
                                   .encode();
    operationHold.end();
    return result;
}

void DesktopInferenceJobs::complete(const std::shared_ptr<Held>& job,
                                    const std::shared_ptr<TranscriptionCancellation>& token,
                                    const RecordingHold::Completion& done,
                                    std::chrono::steady_clock::time_point started,
                                    PrivateBetaInferenceJobQueue::Outcome<std::string> outcome) {
    const std::string& id = job->requestID;
    const std::string elapsed = std::to_string(millisecondsSince(started));
    // Index 1 of the outcome holds the error, index 0 the result text.
    const std::exception_ptr error =
        outcome.index() == 1 ? std::get<1>(outcome) : std::exception_ptr();
    // A run that ran out of time also ends with its token cancelled; it is no recording's stop.
    if (error && token->isCancelled() && !operationStops_.wasStopped(id) && !isTimedOut(error)) {
        operationStops_.suspend(id);
        KavriLog::info(area, shortForm(id) + ": a recording stopped it after " + elapsed +
                                 " ms; it runs again after the recording");
        send(id, {PrivateBetaJobTurn::recording});
        done(true);
        return;
    }
    // Ends the turn before any reply, whichever answer follows.
    done(false);
    // A stop by the phone wins over both a result and an error, and the answer is "cancelled".
    if (operationStops_.end(id)) {
        KavriLog::info(area, shortForm(id) + ": stopped after " + elapsed + " ms");
        reply(job, std::nullopt, "cancelled", std::nullopt);
        return;
    }
    if (!error) {
        KavriLog::info(area, shortForm(id) + ": done in " + elapsed + " ms");
        reply(job, bytesOf(std::get<0>(outcome)), std::nullopt, std::nullopt);
        return;
    }
    // Logs the error itself when it is a std::exception, and only the elapsed time otherwise.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        KavriLog::error(area, shortForm(id) + ": failed after " + elapsed + " ms", failure);
    } catch (...) {
        KavriLog::error(area, shortForm(id) + ": failed after " + elapsed + " ms");
    }
    answer(job, error);
}

// A known failure code is answered as its raw value. Any other std::exception is answered with
// failureMessage of its text, and anything else with all three parts empty.
void DesktopInferenceJobs::answer(const std::shared_ptr<Held>& job,
                                  const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        if (const auto code = PrivateBetaOperationFailureCodes::of(failure)) {
            reply(job, std::nullopt, std::string(PrivateBetaOperationFailureCodes::rawValue(*code)),
                  std::nullopt);
            return;
        }
        const std::string_view text = failure.what();
        reply(job, std::nullopt, std::nullopt, DesktopOperationHandling::failureMessage(text));
    } catch (...) {
        reply(job, std::nullopt, std::nullopt, std::nullopt);
    }
}

// Progress is best-effort: an update that throws while being built or encoded is not sent.
void DesktopInferenceJobs::send(const std::string& requestID, PrivateBetaInferenceUpdate update) {
    try {
        sendOrThrow(requestID, std::move(update));
    } catch (const std::exception&) {
        // A message that cannot be built or encoded is dropped.
    }
}

void DesktopInferenceJobs::sendOrThrow(const std::string& requestID,
                                       PrivateBetaInferenceUpdate update) {
    const std::string encoded =
        PrivateBetaInferenceProgressDescriptor(requestID, std::move(update)).encode();
    // Only the listener is looked up under the map's lock. With no listener, for example after
    // reply, nobody hears.
    const auto listener = listeners_.update([&](auto& listeners) {
        const auto found = listeners.find(requestID);
        return found == listeners.end() ? nullptr : found->second;
    });
    if (!listener) return;
    Progress progress;
    {
        MutexLock guard(listener->lock);
        progress = listener->progress;
    }
    // The progress function is called after both locks are released.
    if (progress) progress(bytesOf(encoded));
}

void DesktopInferenceJobs::reply(const std::shared_ptr<Held>& job, std::optional<Bytes> result,
                                 std::optional<std::string> code,
                                 std::optional<std::string> message) {
    // The hold is moved out under the job's lock and released before the listener is removed. A
    // second reply for the same job therefore releases nothing and finds no listener.
    std::unique_ptr<CompanionFileLock> jobsHeld;
    {
        MutexLock guard(job->lock);
        jobsHeld = std::move(job->jobsHeld);
    }
    jobsHeld.reset();
    // Erasing the listener means that only the first reply for an id reaches anyone.
    const auto listener = listeners_.update([&](auto& listeners) {
        const auto found = listeners.find(job->requestID);
        if (found == listeners.end()) return std::shared_ptr<Listener>();
        auto taken = found->second;
        listeners.erase(found);
        return taken;
    });
    if (!listener) return;
    Reply replyTo;
    {
        MutexLock guard(listener->lock);
        replyTo = listener->reply;
    }
    // Called after both locks are released.
    if (replyTo) replyTo(std::move(result), std::move(code), std::move(message));
}

// Answers whatever operationStops_ reports for the id; a successful stop surfaces later in
// complete as "cancelled".
bool DesktopInferenceJobs::cancel(const std::string& requestID) {
    return operationStops_.stop(requestID);
}

bool DesktopInferenceJobs::pause(const std::string& requestID) {
    const bool paused = operationStops_.pause(requestID);
    if (paused) KavriLog::info(area, shortForm(requestID) + ": paused by the phone");
    return paused;
}

bool DesktopInferenceJobs::resume(const std::string& requestID) {
    const bool resumed = operationStops_.resume(requestID);
    if (resumed) KavriLog::info(area, shortForm(requestID) + ": resumed by the phone");
    return resumed;
}

bool DesktopInferenceJobs::withdraw(const std::string& requestID) {
    const bool withdrawn = operationStops_.withdraw(requestID);
    if (withdrawn) {
        KavriLog::info(area, shortForm(requestID) + ": withdrawn by the phone before it began");
    }
    return withdrawn;
}

void DesktopInferenceJobs::removeInheritedOpenRouterKey(Completion completion) {
    // Logs the outcome, then passes it on unchanged.
    removeInheritedKey_([completion = std::move(completion)](bool removed) {
        if (removed) {
            KavriLog::info(area, "the phone's OpenRouter key is removed");
        } else {
            KavriLog::warning(area, "the phone's OpenRouter key could not be removed");
        }
        completion(removed);
    });
}

void DesktopInferenceJobs::forgetPairedPhone(Completion completion) {
    // Answers false at once on the caller's thread.
    completion(false);
}

void DesktopInferenceJobs::setRecordingActive(bool active) {
    // Sets the hold before logging; jobs queued behind it wait while it is active.
    recordingHold_.set(active);
    KavriLog::info(area, active ? "a recording began: phone jobs wait"
                                : "the recording ended: phone jobs resume");
}

}  // namespace kavri
