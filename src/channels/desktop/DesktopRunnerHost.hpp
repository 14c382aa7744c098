#pragma once
// The app's native host: it starts the four service programs at once from files beside the
// app, watches each, starts one that ended again after the waits of DesktopProgramRestart,
// marks the app damaged when one reports that it cannot load, and passes every message of the
// interface through the runner bridge. The window channel and the import and export methods of
// the recordings channel are answered here, with the platform's panels and the recordings
// program.
//
// Log area "host":
//   error    "<program> is not installed beside the app"            (never retried)
//   error    "<program> did not start", with the platform's error   (retried)
//   warning  "<program> ended; it starts again in <n> s"
//   info     "<program> started again"
//   error    "<program> cannot load on this computer: <reason>; Kavri is damaged"
//
// Threads: start once, from any thread; message from any thread. Watch reports arrive on the
// platform's threads, restarts on restartAfter's; both hold the host weakly. The host's lock
// guards the bridge, the damaged mark and the started programs, and is never held while
// calling the platform, the bridge or the log.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channels/desktop/DesktopRunnerBridge.hpp"
#include "channels/desktop/DesktopRunnerPlatform.hpp"
#include "channels/desktop/RunnerBridgeSurface.hpp"
#include "channels/relay/DesktopServiceConnection.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

class DesktopRunnerHost : public std::enable_shared_from_this<DesktopRunnerHost> {
  public:
    using Clock = std::chrono::steady_clock;
    // Runs work once after the delay in seconds, on any thread.
    using RestartAfter = std::function<void(double seconds, std::function<void()> work)>;
    using Now = std::function<Clock::time_point()>;
    using Send = DesktopRunnerBridge::Send;
    using Reply = DesktopRunnerBridge::Reply;

    // The service programs, in the order they are started (at the same time).
    static const std::vector<std::string>& services();

    // No bridge, not damaged, nothing started; connections to "kavri-transport" and
    // "kavri-recordings" over platform.hosting.
    static std::shared_ptr<DesktopRunnerHost> make(DesktopRunnerPlatform platform,
                                                   RestartAfter restartAfter, Now now);

    // Calls installLog, starts the four programs in parallel and, when every attempt has
    // returned, creates the bridge (damaged at once when a program already reported that it
    // cannot load; its listens whose program cannot be reached are tried again on restartAfter).
    // Returns once the transport and recordings programs serve, or each has ended or was not
    // launched, or the platform's servingPatience has passed. send delivers a message to the
    // interface; close and quit close the window and end the app. Called once.
    void start(Send send, std::function<void()> close, std::function<void()> quit);
    // The same with the runner's plain callbacks (RunnerBridgeSurface::send).
    void start(RunnerSendCallback runner, RunnerVoidCallback close, RunnerVoidCallback quit);

    // Hands one message to the bridge; before start created it, replies empty at once.
    void message(const std::string& channel, std::span<const std::uint8_t> bytes, Reply reply);
    // The same with the runner's plain arguments (RunnerBridgeSurface::message): the bytes are
    // copied before the call returns, the reply bytes are valid only during the reply call.
    void message(const char* channel, const std::uint8_t* bytes, std::intptr_t length,
                 void* context, RunnerReplyCallback reply);

  private:
    DesktopRunnerHost(DesktopRunnerPlatform platform, RestartAfter restartAfter, Now now);
    void startServices();
    // Waits, polling, until both connections serve, their programs ended or the patience passed.
    void awaitServing();
    // Starts program with its count of quick ends; true when it was launched.
    bool start(const std::string& program, int ends);
    void ended(const std::string& program, Clock::time_point began, int ends);
    void cannotLoad(const std::string& program, const std::string& reason);
    // The bridge's resume for a program started again, once its connection (the transport's
    // and the recordings program's) can be had or pollsLeft more polls found none.
    void resumeWhenServing(const std::string& program, int pollsLeft);
    bool answerLocally(const std::string& channel, const std::string& method,
                       const std::optional<Json>& arguments,
                       const DesktopRunnerBridge::AnswerReply& reply, const Send& send,
                       const std::function<void()>& close, const std::function<void()>& quit);
    std::shared_ptr<DesktopRunnerBridge> currentBridge();

    const DesktopRunnerPlatform platform_;
    const RestartAfter restartAfter_;
    const Now now_;
    const std::shared_ptr<DesktopServiceConnection> transport_;
    const std::shared_ptr<DesktopServiceConnection> recordings_;
    Mutex lock_;
    std::shared_ptr<DesktopRunnerBridge> bridge_ GUARDED_BY(lock_);
    bool damaged_ GUARDED_BY(lock_) = false;
    std::map<std::string, DesktopRunnerPlatform::Process> services_ GUARDED_BY(lock_);
    // The programs launched and not reported ended since.
    std::set<std::string> running_ GUARDED_BY(lock_);
};

}  // namespace kavri
