#pragma once
// The channel router between the app's interface and the services. It answers the interface's
// calls on the backend and recordings channels and feeds the three event channels, doing no
// work of its own: every call becomes one operation of the transport, inference, cloud or
// recordings service, and every service reply one fixed answer. Arguments and events are checked
// (DesktopChannelChecks) so that no free text reaches the interface.
//
// Backend methods (a call has no arguments when they are absent or null; rows in test order):
//   "setRecordingActive" Boolean             transport, then inference; result true at once
//   "storeOpenRouterKey" text, "removeOpenRouterKey", "openRouterKeyState"   the cloud's key
//   (the last two whatever their arguments)
//   "selectTranscriptionBackend", "installModel", "cancelModelInstall", "removeModel"  backend id
//   "transcriptionBackends", "computerScore", "checkComputerScore", "followModelInstall"
//   "googleDriveAccount" {"interactive": Boolean}
//   "browserNotOpened", "backendAtRest", "credentialSelfCheck"
//   any other method with arguments: "Backend commands do not accept arguments."
//   "startBackend" (then fetches the active models, retrying while inference is silent),
//   "stopBackend", the pairing and phone commands, "deleteAllData" and "forgetPairedPhone" (the
//   recordings are cleared first); any other method: not implemented.
// A silent service answers unavailable (cloudUnavailable for the key, recordingsUnavailable for
// recordings calls), a no the rejection of its kind.
//
// Every call is answered at most once, from whichever thread its service replied on; it stays
// unanswered only while a service it waits for has not replied. Calls and events may come from
// any thread. The lock is never held while a service, a reply, the sink or the scheduler is
// called. Only the start fetch's attempts hold the router weakly; other replies keep it.
// The fixed errors are built once on first read (thread-safe); none has details.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/relay/DesktopChannelAnswer.hpp"
#include "channels/relay/DesktopChannelError.hpp"
#include "channels/relay/DesktopChannelEventSink.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

class DesktopCloudService;
class DesktopInferenceBroker;
class DesktopRecordingsService;
class DesktopRelayHost;
class DesktopTransportService;

class DesktopChannelRouter : public std::enable_shared_from_this<DesktopChannelRouter> {
  public:
    using Bytes = std::vector<std::uint8_t>;
    using Reply = std::function<void(DesktopChannelAnswer answer)>;
    using OpenBrowser = std::function<void(const std::string& address)>;
    // Runs work once, later, after the delay in seconds, off the calling thread.
    using Schedule = std::function<void(double seconds, std::function<void()> work)>;

    struct Services {
        std::shared_ptr<DesktopTransportService> transport;
        std::shared_ptr<DesktopInferenceBroker> inference;
        std::shared_ptr<DesktopCloudService> cloud;
        std::shared_ptr<DesktopRecordingsService> recordings;
    };

    // The router of these services. events is held weakly: events for a sink that is gone are
    // dropped. An empty schedule takes defaultSchedule(). signInHost: the only host (scheme
    // "https") of a Google sign-in page that the router opens. Every service must be present
    // (std::invalid_argument otherwise).
    static std::shared_ptr<DesktopChannelRouter> make(Services services,
                                                      std::weak_ptr<DesktopChannelEventSink> events,
                                                      OpenBrowser openBrowser,
                                                      Schedule schedule = {},
                                                      std::string signInHost = defaultSignInHost());
    // The recordings program's router: transport, inference and cloud are absent (every reply
    // carries no value), openBrowser does nothing, the schedule is the default.
    static std::shared_ptr<DesktopChannelRouter> make(
        std::shared_ptr<DesktopRecordingsService> recordings,
        std::weak_ptr<DesktopChannelEventSink> events);

    // The process-wide delayed scheduler.
    static Schedule defaultSchedule();
    static std::string defaultSignInHost();

    // Starts host serving router: backend-channel calls to backend(), recordings-channel calls
    // to recordingsCall(), other channels not implemented; listens to listen(); cancels ignored.
    // For events to reach this connection, the router's sink must be this host.
    static void start(const std::shared_ptr<DesktopRelayHost>& host,
                      std::shared_ptr<DesktopChannelRouter> router,
                      std::function<void()> onEnd = {});

    // Both call channels; any other channel answers not implemented.
    void handle(const std::string& channel, const std::string& method,
                const std::optional<Json>& arguments, Reply reply);
    void backend(const std::string& method, const std::optional<Json>& arguments, Reply reply);
    // Passes the call to the recordings program with its arguments when they are an object, else
    // with the empty object. The export methods answer not implemented.
    void recordingsCall(const std::string& method, const std::optional<Json>& arguments,
                        Reply reply);
    // None accepts the listener: a backend-events listener gets the latest state at once. A
    // listen on the backend events that brings arguments is refused ("companion_invalid_request");
    // any other listen is accepted, whatever its arguments.
    std::optional<DesktopChannelError> listen(const std::string& channel,
                                              const std::optional<Json>& arguments);

    // The service programs' events.
    void transportStateChanged(const std::string& event);
    void modelInstallChanged(const std::string& event);
    void recordingsChanged(const std::optional<std::vector<std::string>>& recordingIDs);
    void recordingsAudioEvent(const Bytes& event);

    // The bytes of a transcription backend snapshot to the active backend of each stage; an
    // unreadable snapshot gives the empty map. Never throws but for lack of memory.
    static std::map<std::string, std::string> activeByStage(const Bytes& snapshot);

    static const DesktopChannelError& invalidBackendID();
    static const DesktopChannelError& unavailable();
    static const DesktopChannelError& cloudUnavailable();
    static const DesktopChannelError& commandRejected();
    static const DesktopChannelError& modelRejected();
    static const DesktopChannelError& backendRejected();
    static const DesktopChannelError& recordingsUnavailable();
    static const DesktopChannelError& recordingsRefused();
    static const DesktopChannelError& recordingsInvalid();
    static const DesktopChannelError& storageLow();
    static const DesktopChannelError& browserNotOpened();
    static const DesktopChannelError& outlineChanged();
    static const DesktopChannelError& outputFormatsRefused();

    // The start fetch gives up after this many retries.
    static constexpr int startFetchRetries = 10;

  private:
    DesktopChannelRouter(Services services, std::weak_ptr<DesktopChannelEventSink> events,
                         OpenBrowser openBrowser, Schedule schedule, std::string signInHost);

    void storeOpenRouterKey(const std::optional<Json>& arguments, const Reply& reply);
    bool keyCommand(const std::string& method, const Reply& reply);
    std::function<void(std::optional<bool>)> keyAnswer(bool removes, const Reply& reply);
    void keyChanged(bool removed, const Reply& reply);
    bool answerOnDemand(const std::string& method, const Reply& reply);
    void googleAccount(const std::optional<Json>& arguments, const Reply& reply);
    void beginSignIn(const Reply& reply);
    std::optional<Reply> takeSignIn(std::int64_t number);
    void endBrowserSignIns(const Reply& reply);
    bool answerCommand(const std::string& method, const Reply& reply);
    void clearRecordingsThen(std::function<void()> next, const Reply& reply);
    void startBackend(const Reply& reply);
    void attemptStartFetch(std::int64_t generation, int retries);
    void startFetchAnswered(std::int64_t generation, int retries,
                            const std::optional<Bytes>& snapshot);
    void endStartFetch();
    void emit(const std::optional<Json>& value, std::string_view channel);

    const Services services_;
    const std::weak_ptr<DesktopChannelEventSink> events_;
    const OpenBrowser openBrowser_;
    const Schedule schedule_;
    const std::string signInHost_;

    Mutex lock_;
    std::string latestState_ GUARDED_BY(lock_);
    std::map<std::int64_t, Reply> signIns_ GUARDED_BY(lock_);
    std::int64_t signInCount_ GUARDED_BY(lock_) = 0;
    std::int64_t startFetch_ GUARDED_BY(lock_) = 0;
    bool startFetchWaits_ GUARDED_BY(lock_) = false;
};

}  // namespace kavri
