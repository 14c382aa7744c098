#pragma once
// The transport program's side of the operations channel: hands phone jobs and the phone's
// requests to the service that does the work, and hears each job's progress on the progress
// channel. A job whose service ended during it is sent again when the service comes back in
// time: a job the service had not reported on, as often as it comes back within servicePatience
// of its first ending (one warning line); a job it had reported on, once.
//
// The client of the service is cached and replaced (with a new progress listen) once it ended;
// connect is asked under the client's lock. Any thread may call every operation; progress and
// answers come on the relay connection's reader thread, new tries on the scheduler's thread.
// A job asked for again while its earlier call is unanswered is the service's to hand over to
// the later call: the earlier call is then never sent again and fails when its connection ends.
// Every completion is called exactly once, never under a lock.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "backend/jobs/PrivateBetaInferenceServices.hpp"
#include "channels/relay/DelayedScheduler.hpp"
#include "channels/relay/DesktopRelayClient.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

class DesktopRelayOperationClient final
    : public PrivateBetaOperationProcessing,
      public PrivateBetaInheritedKeyRemoving,
      public PrivateBetaPairedPhoneForgetting,
      public PrivateBetaArrivingCopyNaming,
      public PrivateBetaPhoneCheckInTelling,
      public std::enable_shared_from_this<DesktopRelayOperationClient> {
  public:
    // A new relay client of the service, started; none when it cannot be reached now.
    using Connect = std::function<std::shared_ptr<DesktopRelayClient>()>;

    // servicePatience and retryInterval in seconds; new tries wait on scheduler, whose clock
    // also measures the patience window.
    static std::shared_ptr<DesktopRelayOperationClient> make(
        Connect connect, double servicePatience, double retryInterval,
        DelayedScheduler& scheduler = DelayedScheduler::shared());

    // The completion gets the result descriptor (its request and manifest checked against the
    // job), a PrivateBetaInferenceFailure for a phone code, a DesktopWorkerFailure for a
    // described worker failure, or CompanionBackendError::workerFailed.
    void process(const PrivateBetaInferenceJobDescriptor& job,
                 std::function<void(const PrivateBetaInferenceUpdate&)> progress,
                 std::function<void(PrivateBetaInferenceOutcome)> completion) override;
    // Sent without reading the answer; nothing is sent when the service cannot be reached.
    void cancel(const std::string& requestID) override;
    void pause(const std::string& requestID) override;
    void resume(const std::string& requestID) override;
    void nameArrivingCopy(const PrivateBetaSealedCopyName& name) override;
    // The completion gets the answer's truth value; false for any other answer, and at once
    // when the service cannot be reached.
    void withdraw(const std::string& requestID, PrivateBetaInferenceAnswer completion) override;
    void removeInheritedOpenRouterKey(PrivateBetaInferenceAnswer completion) override;
    void forgetPairedPhone(PrivateBetaInferenceAnswer completion) override;
    void phoneCheckIn(const PhoneCheckInState& state,
                      PrivateBetaInferenceAnswer completion) override;

  private:
    class Attempt;
    struct Job;
    using Listener = std::function<void(const PrivateBetaInferenceUpdate&)>;

    DesktopRelayOperationClient(Connect connect, double servicePatience, double retryInterval,
                                DelayedScheduler& scheduler);

    std::shared_ptr<DesktopRelayClient> current() REQUIRES(lock_);
    std::shared_ptr<DesktopRelayClient> currentClient();
    void heardProgress(const DesktopRelayClient::StreamEvent& event);
    void send(const std::shared_ptr<Job>& job);
    void answered(const std::shared_ptr<Job>& job,
                  const std::shared_ptr<DesktopRelayClient>& client,
                  const DesktopChannelAnswer& answer);
    void tryAgain(const std::shared_ptr<Job>& job);
    bool isLatestCall(const Job& job);
    void callUnread(const std::string& method, const std::optional<Json>& arguments);
    void callForFlag(const std::string& method, const std::optional<Json>& arguments,
                     PrivateBetaInferenceAnswer completion);

    const Connect connect_;
    const std::chrono::steady_clock::duration servicePatience_;
    const std::chrono::steady_clock::duration retryInterval_;
    DelayedScheduler& scheduler_;
    Mutex lock_;
    std::shared_ptr<DesktopRelayClient> client_ GUARDED_BY(lock_);
    // The progress listener of each request's latest call. The service answers only the latest
    // call of a request (a later call takes its job over), so an earlier one is never sent again.
    struct LatestCall {
        std::shared_ptr<Attempt> attempt;  // names the call
        Listener listener;
    };
    std::map<std::string, LatestCall> listeners_ GUARDED_BY(lock_);
};

}  // namespace kavri
