#pragma once
// The native host's carrier between the app's interface and the service programs. Each message
// of the interface is decoded as a method call; a channel or method name that holds a control
// character is answered as unknown (not implemented) and goes no further; the listen and cancel
// of the three event channels are answered here (null, whatever the arguments: the program that
// serves the channel takes or refuses the listen, and its refusal comes on the channel's stream
// as an error), other calls are offered to the host's local handlers and else forwarded as relay
// calls to the program that serves the channel. A listen holds from its answer: when the
// channel's program cannot be reached, the interface is told so and the listen is made once the
// program can be reached, asked again after the growing waits of DesktopProgramRestart, as often
// as the router's start fetch (DesktopChannelRouter::startFetchRetries), and then given up
// (logged). Events of listened relay channels come back as event envelopes; the bridge follows the
// transport's browser channel to open the sign-in page, tells the transport whether a recording
// runs, tells the interface when a program cannot be reached or cannot load, and after a program
// started again listens again and repeats the calls that must stand.
//
// Threads: message runs on the runner's delivery thread; replies, event handlers and browser
// handlers run on relay reader threads; programCannotLoad, resume and the tries of a listen on
// the host's watcher and timer threads. So send and every reply closure may be called from any
// thread, concurrently. The bridge's lock is never held while calling a closure, the codec or a
// relay client. Each reply closure is called at most once.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channels/desktop/DesktopWebAddress.hpp"
#include "channels/desktop/FlutterStandardCodec.hpp"
#include "channels/relay/DesktopRelayClient.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

class DesktopRunnerBridge : public std::enable_shared_from_this<DesktopRunnerBridge> {
  public:
    using Bytes = std::vector<std::uint8_t>;
    // The relay client serving a channel now, or null when its program cannot be reached.
    using Connection = std::function<std::shared_ptr<DesktopRelayClient>(const std::string&)>;
    using AnswerReply = std::function<void(DesktopChannelAnswer)>;
    // The host's local handlers: true when one took the call and will answer through reply.
    using Local = std::function<bool(const std::string& channel, const std::string& method,
                                     const std::optional<Json>& arguments, AnswerReply reply)>;
    // One message to the interface on a channel (an empty one ends a stream).
    using Send = std::function<void(const std::string& channel, std::span<const std::uint8_t>)>;
    using Reply = std::function<void(std::span<const std::uint8_t>)>;
    // Opens a page in the person's browser; the completion says whether it opened.
    using OpenBrowser =
        std::function<void(const std::string& address, std::function<void(bool opened)>)>;
    // Runs work once after the delay in seconds, on any thread.
    using Schedule = std::function<void(double seconds, std::function<void()> work)>;

    // schedule: where the tries of a listen whose program cannot be reached wait; empty: such a
    // listen is not tried again. signInHost: the only host (scheme "https") whose pages the
    // browser channel may open.
    static std::shared_ptr<DesktopRunnerBridge> make(
        Connection connection, Local local, Send send, OpenBrowser openBrowser,
        Schedule schedule = {},
        std::string signInHost = std::string(DesktopWebAddress::googleSignInHost));

    // The channels whose listen and cancel the bridge answers itself.
    static const std::set<std::string>& eventChannels();

    // One message from the interface; reply gets the reply bytes at most once, now or later
    // from another thread (a forwarded call at the latest when its relay connection ends).
    void message(const std::string& channel, std::span<const std::uint8_t> bytes, Reply reply);
    // A service program cannot load on this computer: the backend events learn it, now when
    // listened to and at every later listen.
    void programCannotLoad();
    // resume(eventChannels(program), standingCalls(program)) of DesktopProgramRestart.
    void programStartedAgain(std::string_view program);
    // Listens again to the listened channels among events, tells the transport that a
    // recording runs when one does, and repeats "startBackend" when calls holds the backend
    // channel and the interface last started the backend.
    void resume(const std::set<std::string>& events, const std::set<std::string>& calls);

    // The reply bytes of an answer: a success or error envelope, an empty message for
    // notImplemented; an answer the codec cannot hold becomes the error "relay_invalid" (logged).
    static Bytes envelope(const DesktopChannelAnswer& answer);
    // The recording state a recordings event tells: true for "captureStarted", false for
    // "captureStopped" and "captureFailure", none for anything else (also a value that is not
    // a text-keyed map or JSON text of one).
    static std::optional<bool> recordingState(const std::optional<Json>& value);

  private:
    DesktopRunnerBridge(Connection connection, Local local, Send send, OpenBrowser openBrowser,
                        Schedule schedule, std::string signInHost);
    void stream(const std::string& channel, const FlutterStandardCodec::MethodCall& call,
                const AnswerReply& reply);
    // Listens on the channel's relay channel now, or tells the interface that its program cannot
    // be reached and tries again later.
    void listenOrAwait(const std::string& channel, const std::optional<Json>& arguments);
    void listenOn(const std::shared_ptr<DesktopRelayClient>& client, const std::string& channel,
                  const std::optional<Json>& arguments);
    void retryListenAfter(const std::string& channel, std::uint64_t number, int retries);
    void retryListen(const std::string& channel, std::uint64_t number, int retries);
    void follow(const std::string& channel, DesktopRelayClient::StreamEvent event);
    void away(const std::string& channel);
    void followBrowser(const std::shared_ptr<DesktopRelayClient>& client);
    void browserEvent(const std::weak_ptr<DesktopRelayClient>& client,
                      const DesktopRelayClient::StreamEvent& event);
    void setRecording(bool on);
    void tellRecording(bool on);
    void startBackendAgain();
    void sendState(const std::string& channel, std::string_view state);

    const Connection connection_;
    const Local local_;
    const Send send_;
    const OpenBrowser openBrowser_;
    const Schedule schedule_;
    const std::string signInHost_;
    Mutex lock_;
    // Weak, so that a later client cannot take the identity of an ended one.
    std::weak_ptr<DesktopRelayClient> browserFollowed_ GUARDED_BY(lock_);
    std::map<std::string, std::optional<Json>> listening_ GUARDED_BY(lock_);
    // The listened channels whose program is being tried again, each with the number of its
    // tries (from awaits_), so that a listen made or cancelled meanwhile stops them.
    std::map<std::string, std::uint64_t> awaiting_ GUARDED_BY(lock_);
    std::uint64_t awaits_ GUARDED_BY(lock_) = 0;
    bool backendStarted_ GUARDED_BY(lock_) = false;
    bool recording_ GUARDED_BY(lock_) = false;
    bool damaged_ GUARDED_BY(lock_) = false;
};

}  // namespace kavri
