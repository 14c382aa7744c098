/*
 * Sends inference jobs to the operation service through a relay client, turns the answers into job
 * outcomes, and sends a job again when the service ends mid-job. process registers a listener per
 * request ID with a fresh Attempt and wraps completion in a one-shot reply that removes that
 * listener. send then encodes the descriptor and calls "process", and answered maps the answer; a
 * failure caused by an ended connection may reschedule send through the scheduler. The relay
 * client is cached in client_ under lock_ and replaced once it has ended. Each new client
 * subscribes to the progress stream, which routes updates to listeners by request ID. The other
 * operations are single calls whose answers are ignored or reduced to a flag.
 */
#include "channels/relay/DesktopRelayOperationClient.hpp"

#include <utility>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/host/OneShotReply.hpp"
#include "backend/jobs/PrivateBetaInferenceFailure.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopWorkerFailure.hpp"
#include "logging/KavriLog.hpp"

namespace kavri {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = PrivateBetaInferenceOutcome;

// Index 1 of the outcome holds the error; index 0 holds the result descriptor.
Outcome failed(std::exception_ptr error) {
    return Outcome(std::in_place_index<1>, error);
}

Outcome workerFailed() {
    return failed(std::make_exception_ptr(CompanionBackendError::workerFailed()));
}

// The outcome of a failure answer: a phone code, a described worker failure, or workerFailed
// (the ended connection's own code is no phone code).
Outcome mappedFailure(const DesktopChannelError& error) {
    if (auto phone = PrivateBetaInferenceFailure::ofWireCode(error.code())) {
        return failed(std::make_exception_ptr(*phone));
    }
    // A worker_failed code with a missing or empty message is treated like an unknown code.
    if (error.code() == "worker_failed" && error.message() && !error.message()->empty()) {
        return failed(std::make_exception_ptr(DesktopWorkerFailure(*error.message())));
    }
    return workerFailed();
}

// The outcome of a result answer: the descriptor of this very job, else a failure.
Outcome resultOutcome(const PrivateBetaInferenceJobDescriptor& job,
                      const std::optional<Json>& value) {
    // A missing or non-binary value is a worker failure rather than a decode error.
    if (!value || !value->is_binary()) return workerFailed();
    const auto& bytes = value->get_binary();
    try {
        auto result = PrivateBetaInferenceResultDescriptor::decode(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        // A descriptor for another request or manifest is rejected, so a stray answer cannot
        // complete this job.
        if (result.requestID() != job.requestID() ||
            result.manifestSHA256() != job.manifestSHA256()) {
            return workerFailed();
        }
        return Outcome(std::in_place_index<0>, std::move(result));
    } catch (const std::exception&) {
        // Decode errors become the outcome's error as thrown, without mapping.
        return failed(std::current_exception());
    }
}

Json bytesValue(std::string_view text) {
    return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::string shortForm(const std::string& requestID) {
    // substr returns the whole ID when it is shorter than 8 characters.
    return requestID.substr(0, 8);
}

}  // namespace

// What one process call knows across its sends: whether progress came since the last send,
// whether the job was sent again after being heard, and until when it may be sent again.
class DesktopRelayOperationClient::Attempt {
  public:
    struct Ending {
        bool sendAgain;
        bool firstEnding;  // no window was open before this ending
    };

    void heard() {
        MutexLock guard(lock_);
        heard_ = true;
    }

    // The service ended during the job at now.
    Ending ended(Clock::duration patience, Clock::time_point now) {
        MutexLock guard(lock_);
        // This is read before until_ may be set below, so only the first ending of a job reports
        // true.
        const bool firstEnding = !until_.has_value();
        bool again = false;
        // Trace with patience 30s. If progress was heard, exactly one resend is allowed and the
        // window restarts at now+30s; a second heard ending gives none. If nothing was heard, the
        // first ending at t=0 opens a window to t=30, and an ending at t=31 is not resent.
        if (heard_) {
            again = !rerun_;
            if (again) {
                rerun_ = true;
                until_ = now + patience;
            }
        } else {
            if (!until_) until_ = now + patience;
            again = now < *until_;
        }
        // Progress must arrive again after the resend to count as heard.
        heard_ = false;
        return {again, firstEnding};
    }

    // Whether an unreachable service may still be waited for at now.
    bool inWindow(Clock::time_point now) {
        MutexLock guard(lock_);
        // No window exists before the first ending, so a job whose service is unreachable on its
        // first send fails at once.
        return until_ && now < *until_;
    }

  private:
    Mutex lock_;
    bool heard_ GUARDED_BY(lock_) = false;
    bool rerun_ GUARDED_BY(lock_) = false;
    std::optional<Clock::time_point> until_ GUARDED_BY(lock_);
};

struct DesktopRelayOperationClient::Job {
    PrivateBetaInferenceJobDescriptor descriptor;
    std::shared_ptr<OneShotReply<Outcome>> outcome;
    std::shared_ptr<Attempt> attempt;
};

std::shared_ptr<DesktopRelayOperationClient> DesktopRelayOperationClient::make(
    Connect connect, double servicePatience, double retryInterval, DelayedScheduler& scheduler) {
    // The object must be owned by a shared_ptr, because callbacks use weak_from_this and
    // shared_from_this.
    return std::shared_ptr<DesktopRelayOperationClient>(new DesktopRelayOperationClient(
        std::move(connect), servicePatience, retryInterval, scheduler));
}

DesktopRelayOperationClient::DesktopRelayOperationClient(Connect connect, double servicePatience,
                                                         double retryInterval,
                                                         DelayedScheduler& scheduler)
    : connect_(std::move(connect)),
      servicePatience_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(servicePatience))),
      retryInterval_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(retryInterval))),
      scheduler_(scheduler) {}

// Must be called with lock_ held. A failed connect returns null and leaves client_ pointing at the
// ended client.
std::shared_ptr<DesktopRelayClient> DesktopRelayOperationClient::current() {
    if (client_ && !client_->isEnded()) return client_;
    auto fresh = connect_();
    if (!fresh) return nullptr;
    client_ = fresh;
    // Holding the client's stream weakly keeps it from extending this object's life; events that
    // arrive after destruction are dropped.
    std::weak_ptr<DesktopRelayOperationClient> weakSelf = weak_from_this();
    fresh->listen(std::string(DesktopOperationChannel::progress), std::nullopt,
                  [weakSelf](const DesktopRelayClient::StreamEvent& event) {
                      if (auto self = weakSelf.lock()) self->heardProgress(event);
                  });
    return fresh;
}

std::shared_ptr<DesktopRelayClient> DesktopRelayOperationClient::currentClient() {
    MutexLock guard(lock_);
    return current();
}

void DesktopRelayOperationClient::heardProgress(const DesktopRelayClient::StreamEvent& event) {
    // End and error events, non-binary values and undecodable descriptors are all dropped
    // silently.
    if (event.kind() != DesktopRelayClient::StreamEvent::Kind::event) return;
    const auto& value = event.value();
    if (!value || !value->is_binary()) return;
    const auto& bytes = value->get_binary();
    std::optional<PrivateBetaInferenceProgressDescriptor> descriptor;
    try {
        descriptor.emplace(PrivateBetaInferenceProgressDescriptor::decode(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    } catch (const std::exception&) {
        return;
    }
    Listener listener;
    {
        MutexLock guard(lock_);
        const auto found = listeners_.find(descriptor->requestID());
        if (found == listeners_.end()) return;
        // The listener is copied out and called after lock_ is released. Updates for unknown
        // request IDs are dropped.
        listener = found->second.listener;
    }
    listener(descriptor->update());
}

void DesktopRelayOperationClient::process(
    const PrivateBetaInferenceJobDescriptor& job,
    std::function<void(const PrivateBetaInferenceUpdate&)> progress,
    std::function<void(PrivateBetaInferenceOutcome)> completion) {
    auto attempt = std::make_shared<Attempt>();
    {
        MutexLock guard(lock_);
        // This replaces any earlier listener for the same request ID. The earlier job's pending
        // sends then fail isLatestCall, and its completion cannot erase this entry because the
        // attempts differ.
        listeners_[job.requestID()] = LatestCall{
            attempt,
            [attempt, progress = std::move(progress)](const PrivateBetaInferenceUpdate& update) {
                // Marking the attempt as heard lets Attempt::ended grant one rerun.
                attempt->heard();
                progress(update);
            }};
    }
    std::weak_ptr<DesktopRelayOperationClient> weakSelf = weak_from_this();
    auto outcome = std::make_shared<OneShotReply<Outcome>>(
        [weakSelf, id = job.requestID(), attempt,
         completion = std::move(completion)](const Outcome& end) {
            // If this object is gone, only completion runs.
            if (auto self = weakSelf.lock()) {
                MutexLock guard(self->lock_);
                const auto found = self->listeners_.find(id);
                if (found != self->listeners_.end() && found->second.attempt == attempt)
                    self->listeners_.erase(found);
            }
            completion(end);
        });
    send(std::make_shared<Job>(Job{job, std::move(outcome), std::move(attempt)}));
}

bool DesktopRelayOperationClient::isLatestCall(const Job& job) {
    MutexLock guard(lock_);
    const auto found = listeners_.find(job.descriptor.requestID());
    return found != listeners_.end() && found->second.attempt == job.attempt;
}

void DesktopRelayOperationClient::send(const std::shared_ptr<Job>& job) {
    // A job superseded by a newer process call for the same request ID ends as workerFailed
    // instead of being sent.
    if (!isLatestCall(*job)) {
        job->outcome->finish(workerFailed());
        return;
    }
    std::string encoded;
    try {
        encoded = job->descriptor.encode();
    } catch (const std::exception&) {
        job->outcome->finish(workerFailed());
        return;
    }
    auto client = currentClient();
    if (!client) {
        // When no client is available, the job is retried only inside a window opened by an
        // earlier ending.
        if (job->attempt->inWindow(scheduler_.now())) {
            tryAgain(job);
        } else {
            job->outcome->finish(workerFailed());
        }
        return;
    }
    Json arguments = Json::object();
    arguments["descriptor"] = bytesValue(encoded);
    // The pending call keeps this object until it is answered or the connection ends.
    client->call(std::string(DesktopOperationChannel::calls), "process", arguments,
                 [self = shared_from_this(), job, client](DesktopChannelAnswer answer) {
                     self->answered(job, client, answer);
                 });
}

void DesktopRelayOperationClient::answered(const std::shared_ptr<Job>& job,
                                           const std::shared_ptr<DesktopRelayClient>& client,
                                           const DesktopChannelAnswer& answer) {
    // Result and notImplemented answers finish the job at once; only failures are considered for a
    // resend.
    switch (answer.kind()) {
        case DesktopChannelAnswer::Kind::result:
            job->outcome->finish(resultOutcome(job->descriptor, answer.value()));
            return;
        case DesktopChannelAnswer::Kind::notImplemented:
            job->outcome->finish(workerFailed());
            return;
        case DesktopChannelAnswer::Kind::failure:
            break;
    }
    // A resend needs both an ended connection and a job that is still the latest; a failure from a
    // live connection is mapped directly.
    if (client->isEnded() && isLatestCall(*job)) {
        const auto ending = job->attempt->ended(servicePatience_, scheduler_.now());
        if (ending.sendAgain) {
            if (ending.firstEnding) {
                // The warning is logged once per job, at its first ending.
                KavriLog::warning("link", shortForm(job->descriptor.requestID()) +
                                              ": the service ended during the job; it runs "
                                              "again once it is back");
            }
            tryAgain(job);
            return;
        }
    }
    // Relies on every failure answer carrying an error.
    job->outcome->finish(mappedFailure(*answer.error()));
}

void DesktopRelayOperationClient::tryAgain(const std::shared_ptr<Job>& job) {
    // send runs again after retryInterval_ and checks isLatestCall again before sending.
    scheduler_.after(retryInterval_, [self = shared_from_this(), job] { self->send(job); });
}

void DesktopRelayOperationClient::callUnread(const std::string& method,
                                             const std::optional<Json>& arguments) {
    // With no client the call is dropped silently.
    if (auto client = currentClient()) {
        client->call(std::string(DesktopOperationChannel::calls), method, arguments,
                     [](const DesktopChannelAnswer&) {});
    }
}

void DesktopRelayOperationClient::callForFlag(const std::string& method,
                                              const std::optional<Json>& arguments,
                                              PrivateBetaInferenceAnswer completion) {
    auto client = currentClient();
    if (!client) {
        // An unreachable service reports false, the same as a failed answer or a false one.
        completion(false);
        return;
    }
    client->call(std::string(DesktopOperationChannel::calls), method, arguments,
                 [completion = std::move(completion)](const DesktopChannelAnswer& answer) {
                     const auto& value = answer.value();
                     // True only for a result whose value is the boolean true.
                     completion(answer.kind() == DesktopChannelAnswer::Kind::result && value &&
                                value->is_boolean() && value->get<bool>());
                 });
}

namespace {
Json requestArguments(const std::string& requestID) {
    Json arguments = Json::object();
    arguments["requestId"] = requestID;
    return arguments;
}
}  // namespace

void DesktopRelayOperationClient::cancel(const std::string& requestID) {
    callUnread("cancel", requestArguments(requestID));
}

void DesktopRelayOperationClient::pause(const std::string& requestID) {
    callUnread("pause", requestArguments(requestID));
}

void DesktopRelayOperationClient::resume(const std::string& requestID) {
    callUnread("resume", requestArguments(requestID));
}

void DesktopRelayOperationClient::withdraw(const std::string& requestID,
                                           PrivateBetaInferenceAnswer completion) {
    callForFlag("withdraw", requestArguments(requestID), std::move(completion));
}

void DesktopRelayOperationClient::removeInheritedOpenRouterKey(
    PrivateBetaInferenceAnswer completion) {
    callForFlag("removeInheritedOpenRouterKey", std::nullopt, std::move(completion));
}

void DesktopRelayOperationClient::forgetPairedPhone(PrivateBetaInferenceAnswer completion) {
    callForFlag("forgetPairedPhone", std::nullopt, std::move(completion));
}

void DesktopRelayOperationClient::phoneCheckIn(const PhoneCheckInState& state,
                                               PrivateBetaInferenceAnswer completion) {
    Json arguments = Json::object();
    // The state's JSON text is sent as binary bytes, not as a nested JSON object.
    arguments["state"] = bytesValue(state.json());
    callForFlag("phoneCheckIn", arguments, std::move(completion));
}

void DesktopRelayOperationClient::nameArrivingCopy(const PrivateBetaSealedCopyName& name) {
    Json arguments = Json::object();
    arguments["requestId"] = name.requestID;
    arguments["manifestSha256"] = name.manifestSHA256;
    arguments["sequence"] = name.sequence;
    arguments["nonce"] = Json::binary(name.nonce);
    // The nonce and ciphertext are sent as binary values, while the name fields are plain JSON.
    arguments["ciphertext"] = Json::binary(name.ciphertext);
    callUnread("nameArrivingCopy", arguments);
}

}  // namespace kavri
