/*
 * Launches and watches the service programs and builds the DesktopRunnerBridge that carries the
 * interface's messages. start launches every program in services() on its own thread, builds the
 * bridge with a connection closure that sends the recordings channels to recordings_ and all
 * others to transport_, plus a local closure that answers the window channel and the recordings
 * import and export methods, then waits a bounded time for both connections to serve. Each
 * launched process is watched: a cannot-load end marks the host damaged and tells the bridge, and
 * any other end restarts the program after DesktopProgramRestart's wait, telling the bridge once
 * it serves again. lock_ guards bridge_, services_, running_ and damaged_, and callbacks hold the
 * host weakly, so once it is gone they do nothing.
 */
#include "channels/desktop/DesktopRunnerHost.hpp"

#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "channels/desktop/DesktopProgramRestart.hpp"
#include "channels/desktop/DesktopWindowChannel.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopServicePeers.hpp"
#include "logging/KavriLog.hpp"

namespace kavri {

namespace {

// Area tag for every log line written here.
constexpr std::string_view area = "host";

const std::string recordingsChannel(DesktopChannel::recordings);
const std::string recordingsEvents(DesktopChannel::recordingsEvents);
const std::string windowChannel(DesktopChannel::window);
// A program started again listens a moment after it runs: its channels are resumed once it
// serves, asked every tenth of a second for up to ten seconds.
constexpr double servingPoll = 0.1;
constexpr int servingPolls = 100;

}  // namespace

const std::vector<std::string>& DesktopRunnerHost::services() {
    static const std::vector<std::string> names = {
        std::string(DesktopServiceName::recordings), std::string(DesktopServiceName::inference),
        std::string(DesktopServiceName::transport), std::string(DesktopServiceName::cloud)};
    return names;
}

std::shared_ptr<DesktopRunnerHost> DesktopRunnerHost::make(DesktopRunnerPlatform platform,
                                                           RestartAfter restartAfter, Now now) {
    // All three are required: answerLocally dereferences autostart, and the launch path calls
    // program.
    if (!platform.hosting || !platform.program || !platform.autostart)
        throw std::invalid_argument("a runner platform needs hosting, program and autostart");
    // The constructor is private, so the host only ever exists in a shared_ptr, which
    // weak_from_this needs.
    return std::shared_ptr<DesktopRunnerHost>(
        new DesktopRunnerHost(std::move(platform), std::move(restartAfter), std::move(now)));
}

DesktopRunnerHost::DesktopRunnerHost(DesktopRunnerPlatform platform, RestartAfter restartAfter,
                                     Now now)
    : platform_(std::move(platform)),
      restartAfter_(std::move(restartAfter)),
      now_(std::move(now)),
      transport_(std::make_shared<DesktopServiceConnection>(
          std::string(DesktopServiceName::transport), platform_.hosting)),
      recordings_(std::make_shared<DesktopServiceConnection>(
          std::string(DesktopServiceName::recordings), platform_.hosting)) {}

void DesktopRunnerHost::start(Send send, std::function<void()> close, std::function<void()> quit) {
    // The log is installed first, so the program launches below are logged.
    platform_.installLog();
    startServices();
    std::weak_ptr<DesktopRunnerHost> weak = weak_from_this();
    auto transport = transport_;
    auto recordings = recordings_;
    auto bridge = DesktopRunnerBridge::make(
        [transport, recordings](const std::string& channel) {
            return channel == recordingsChannel || channel == recordingsEvents
                       ? recordings->current()
                       : transport->current();
        },
        [weak, send, close, quit](const std::string& channel, const std::string& method,
                                  const std::optional<Json>& arguments,
                                  DesktopRunnerBridge::AnswerReply reply) {
            // The local closure holds the host weakly; once the host is gone it returns false and
            // the call goes on to the relay.
            const auto host = weak.lock();
            return host &&
                   host->answerLocally(channel, method, arguments, reply, send, close, quit);
        },
        send, platform_.openBrowser, restartAfter_);
    // bridge_ is stored and damaged_ read under one lock: a cannotLoad that ran before this point
    // is caught through damaged_, and one after it finds bridge_.
    bool damaged = false;
    {
        MutexLock guard(lock_);
        bridge_ = bridge;
        damaged = damaged_;
    }
    if (damaged) bridge->programCannotLoad();
    awaitServing();
}

void DesktopRunnerHost::awaitServing() {
    // One deadline for both connections: with a patience of 5 s and a transport that serves after
    // 3 s, recordings gets at most 2 s more.
    const auto deadline = Clock::now() + platform_.servingPatience;
    for (const auto& connection : {transport_, recordings_}) {
        auto running = [&] {
            MutexLock guard(lock_);
            return running_.contains(connection->service());
        };
        // Waiting stops early once the program is no longer running, so a program that ended does
        // not use up the patience.
        while (Clock::now() < deadline && running() && !connection->current())
            std::this_thread::sleep_for(std::chrono::duration<double>(servingPoll));
    }
}

void DesktopRunnerHost::start(RunnerSendCallback runner, RunnerVoidCallback close,
                              RunnerVoidCallback quit) {
    start(
        RunnerBridgeSurface::send(runner), [close] { close(); }, [quit] { quit(); });
}

void DesktopRunnerHost::message(const std::string& channel, std::span<const std::uint8_t> bytes,
                                Reply reply) {
    // Before start has built a bridge, every message gets an empty reply.
    if (const auto bridge = currentBridge()) return bridge->message(channel, bytes, reply);
    reply({});
}

void DesktopRunnerHost::message(const char* channel, const std::uint8_t* bytes,
                                std::intptr_t length, void* context, RunnerReplyCallback reply) {
    RunnerBridgeSurface::message(
        channel, bytes, length, context, reply,
        [this](const std::string& name, RunnerBridgeSurface::Bytes message,
               RunnerBridgeSurface::Reply answer) { this->message(name, message, answer); });
}

std::shared_ptr<DesktopRunnerBridge> DesktopRunnerHost::currentBridge() {
    MutexLock guard(lock_);
    return bridge_;
}

// Each launch runs on its own thread with its exceptions caught there, since one escaping a
// std::thread would end the process; the joins return once every launch call has returned, not
// once the programs serve.
void DesktopRunnerHost::startServices() {
    std::vector<std::thread> starts;
    for (const auto& program : services()) {
        starts.emplace_back([this, program] {
            try {
                start(program, 0);
            } catch (const std::exception& error) {
                KavriLog::error(area, program + " did not start", error);
            }
        });
    }
    for (auto& start : starts) start.join();
}

// Returns false when the program is not installed, which is never retried, or when the launch
// throws, which goes through ended and so is retried; ends is the count DesktopProgramRestart
// keeps across restarts.
bool DesktopRunnerHost::start(const std::string& program, int ends) {
    const auto url = platform_.program(program);
    if (!platform_.installed(url)) {
        KavriLog::error(area, program + " is not installed beside the app");
        return false;
    }
    // Taken before the launch, so the measured run includes launch time.
    const auto began = now_();
    DesktopRunnerPlatform::Process process;
    try {
        process = platform_.launch(url);
    } catch (const std::exception& error) {
        KavriLog::error(area, program + " did not start", error);
        ended(program, began, ends);
        return false;
    }
    // The run before, if any, is let go after the lock: ending a process object may wait.
    DesktopRunnerPlatform::Process before;
    {
        MutexLock guard(lock_);
        before = std::exchange(services_[program], process);
        running_.insert(program);
    }
    std::weak_ptr<DesktopRunnerHost> weak = weak_from_this();
    // A cannot-load end only marks damage and does not restart; every other end goes to ended.
    platform_.watch(process, [weak, program, began, ends](DesktopProgramEnd end) {
        const auto host = weak.lock();
        if (!host) return;
        if (end.which() == DesktopProgramEnd::Case::cannotLoad)
            host->cannotLoad(program, end.reason().value_or(""));
        else
            host->ended(program, began, ends);
    });
    return true;
}

void DesktopRunnerHost::ended(const std::string& program, Clock::time_point began, int ends) {
    {
        MutexLock guard(lock_);
        // Dropping the program from running_ also lets awaitServing stop waiting for it.
        running_.erase(program);
    }
    const double ran = std::chrono::duration<double>(now_() - began).count();
    // The time this run lasted and the earlier count give the new count, and the wait follows from
    // it; the log truncates it to whole seconds, so 0.5 s prints as 0.
    const int quickEnds = DesktopProgramRestart::ends(ran, ends);
    const double wait = DesktopProgramRestart::wait(quickEnds);
    KavriLog::warning(area, program + " ended; it starts again in " +
                                std::to_string(static_cast<long long>(wait)) + " s");
    std::weak_ptr<DesktopRunnerHost> weak = weak_from_this();
    restartAfter_(wait, [weak, program, quickEnds] {
        const auto host = weak.lock();
        // A failed restart stops here; a launch failure has already scheduled the next restart
        // through ended.
        if (!host || !host->start(program, quickEnds)) return;
        KavriLog::info(area, program + " started again");
        host->resumeWhenServing(program, servingPolls);
    });
}

// Polls every servingPoll until the program's connection is current or the polls run out, then
// tells the bridge either way. A program with neither connection, such as inference, is passed on
// at once.
void DesktopRunnerHost::resumeWhenServing(const std::string& program, int pollsLeft) {
    const auto connection = program == transport_->service()    ? transport_
                            : program == recordings_->service() ? recordings_
                                                                : nullptr;
    if (connection && pollsLeft > 0 && !connection->current()) {
        std::weak_ptr<DesktopRunnerHost> weak = weak_from_this();
        restartAfter_(servingPoll, [weak, program, pollsLeft] {
            if (const auto host = weak.lock()) host->resumeWhenServing(program, pollsLeft - 1);
        });
        return;
    }
    if (const auto bridge = currentBridge()) bridge->programStartedAgain(program);
}

void DesktopRunnerHost::cannotLoad(const std::string& program, const std::string& reason) {
    KavriLog::error(area,
                    program + " cannot load on this computer: " + reason + "; Kavri is damaged");
    std::shared_ptr<DesktopRunnerBridge> bridge;
    {
        MutexLock guard(lock_);
        // Set together with reading bridge_, so a bridge built later by start learns the damage as
        // well.
        damaged_ = true;
        running_.erase(program);
        bridge = bridge_;
    }
    if (bridge) bridge->programCannotLoad();
}

bool DesktopRunnerHost::answerLocally(const std::string& channel, const std::string& method,
                                      const std::optional<Json>& arguments,
                                      const DesktopRunnerBridge::AnswerReply& reply,
                                      const Send& send, const std::function<void()>& close,
                                      const std::function<void()>& quit) {
    // Every window call is taken here, whatever its method.
    if (channel == windowChannel) {
        DesktopWindowChannel::answer(method, arguments, *platform_.autostart,
                                     platform_.preferencesFolder, platform_.problemLog, close, quit,
                                     reply);
        return true;
    }
    if (channel != recordingsChannel) return false;
    if (method == DesktopImportChannel::method) {
        // Without an open dialog the import is answered as not implemented, not forwarded.
        if (!platform_.openDialog) {
            reply(DesktopChannelAnswer::notImplemented());
            return true;
        }
        // A platform importer is used when given; otherwise the import goes through the recordings
        // connection.
        const auto importer = platform_.importRecording
                                  ? platform_.importRecording
                                  : DesktopImportChannel::relayImporter(recordings_);
        DesktopImportChannel::answer(
            arguments, platform_.openDialog, importer, platform_.pickedName,
            [send](Json event) {
                try {
                    send(recordingsEvents, FlutterStandardCodec::encodeSuccess(event));
                } catch (const FlutterStandardCodec::Malformed&) {
                    // An event the codec cannot hold is not sent.
                }
            },
            reply);
        return true;
    }
    // Recordings methods that are neither import nor export return false, so the bridge forwards
    // them to the recordings program.
    if (!DesktopExportChannel::methods().contains(method)) return false;
    if (!platform_.saveDialog) {
        reply(DesktopChannelAnswer::notImplemented());
        return true;
    }
    DesktopExportChannel::answer(
        method, arguments, platform_.saveDialog,
        platform_.writeRecording ? platform_.writeRecording
                                 : DesktopExportChannel::relayWriter(recordings_),
        platform_.writeFile ? platform_.writeFile
                            : DesktopExportChannel::relayFileWriter(recordings_),
        platform_.placeExport, reply);
    return true;
}

}  // namespace kavri
