/*
 * Maps each launcher request kind to a handler. Start, browse, autostart and logs do real work,
 * while icon, save, pick, place and notice get fixed answers from answering. handlers captures
 * this in its lambdas, so the LauncherHandlers object must outlive any server holding them. A
 * start checks the name against startable, spawns through starter_, and keeps the spawned program.
 * It answers "started" and only then fulfils the pid promise that the program's end callback waits
 * on, so "ended" can never come before "started".
 */
#include "LauncherHandlers.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <future>
#include <string_view>

#include "channels/launcher/DesktopProgramEnd.hpp"
#include "channels/relay/DesktopServicePeers.hpp"
#include "logging/KavriLog.hpp"
#include "platform/errors/SystemError.hpp"

namespace kavri {

namespace {

using Kind = DesktopLauncherRequest::Kind;
using RequestCase = DesktopLauncherRequest::Case;
using AnswerCase = DesktopLauncherAnswer::Case;
using Reply = DesktopLauncherServer::Reply;

// Log area of every line written here; it is also handed to starter_.browse.
constexpr std::string_view area = "host";

// The only programs the launcher starts, compared whole with the requested file name.
constexpr std::array<std::string_view, 4> startable = {
    DesktopServiceName::transport, DesktopServiceName::recordings, DesktopServiceName::inference,
    DesktopServiceName::cloud};

// A fixed answer for every request of a kind.
DesktopLauncherServer::Handler answering(AnswerCase which) {
    // which is captured by value, so each handler keeps its own fixed answer.
    return [which](const DesktopLauncherRequest&, const Reply& reply) {
        reply(DesktopLauncherAnswer::plain(which));
    };
}

}  // namespace

LauncherHandlers::LauncherHandlers(std::filesystem::path programs,
                                   std::map<std::string, std::string> environment,
                                   std::optional<XdgAutostartEntry> autostart)
    : programs_(std::move(programs)),
      autostart_(std::move(autostart)),
      starter_(std::move(environment)) {}

LauncherHandlers::~LauncherHandlers() = default;

DesktopLauncherServer::Handlers LauncherHandlers::handlers(Send send) {
    return {
        {Kind::start, [this, send](const DesktopLauncherRequest& request,
                                   const Reply& reply) { start(request, reply, send); }},
        {Kind::icon,
         [](const DesktopLauncherRequest& request, const Reply& reply) {
             // Only hideIcon answers iconHidden; any other icon request, such as showing it, is
             // refused.
             reply(DesktopLauncherAnswer::plain(request.which() == RequestCase::hideIcon
                                                    ? AnswerCase::iconHidden
                                                    : AnswerCase::iconRefused));
         }},
        {Kind::save, answering(AnswerCase::cancelled)},
        {Kind::pick, answering(AnswerCase::pickCancelled)},
        {Kind::place, answering(AnswerCase::placeRefused)},
        {Kind::autostart, [this](const DesktopLauncherRequest& request,
                                 const Reply& reply) { autostart(request, reply); }},
        {Kind::notice, answering(AnswerCase::noticeRefused)},
        {Kind::browse, [this](const DesktopLauncherRequest& request,
                              const Reply& reply) { browse(request, reply); }},
        {Kind::logs,
         [](const DesktopLauncherRequest& request, const Reply& reply) {
             // forgetLogs clears the files; every other logs request gets the recent lines
             // instead.
             if (request.which() == RequestCase::forgetLogs) {
                 KavriLog::forgetFile();
                 reply(DesktopLauncherAnswer::plain(AnswerCase::logsForgotten));
             } else {
                 reply(DesktopLauncherAnswer::logs(KavriLog::recentLines()));
             }
         }},
    };
}

void LauncherHandlers::start(const DesktopLauncherRequest& request, const Reply& reply,
                             const Send& send) {
    // The first text is the program name and nothing after it is read, so a start request needs at
    // least one text.
    const std::string& program = request.texts().front();
    // The whole name must equal one entry, so a path such as "sub/x", or a service name with
    // anything added, is refused.
    if (std::find(startable.begin(), startable.end(), program) == startable.end()) {
        KavriLog::warning(area, "the launcher refused to start a program that is no service");
        reply(DesktopLauncherAnswer::refused(program));
        return;
    }
    // The end waits for the pid, which is given only once the program is kept and the
    // "started" answer is sent: the app hears of the start before the end.
    auto started = std::make_shared<std::promise<pid_t>>();
    // A shared_future, because the end callback calls get() twice (for the event and for forget);
    // a plain future allows only one get().
    auto pid = started->get_future().share();
    std::unique_ptr<SpawnedProgram> spawned;
    try {
        // The end callback runs on the program's waiter thread and blocks in pid.get() until
        // set_value below, even if the program ends at once.
        spawned = SpawnedProgram::start(
            starter_.serviceRequest(programs_ / program), [this, send, pid](const ProgramEnd& end) {
                send(DesktopLauncherEvent::ended(static_cast<std::uint32_t>(pid.get()),
                                                 DesktopProgramEnd::of(end).reason()));
                starter_.forget(pid.get());
            });
    } catch (const SystemError& error) {
        KavriLog::error(area, program + " did not start", error);
        reply(DesktopLauncherAnswer::refused(program));
        return;
    }
    // Read before the move below, which empties spawned.
    const pid_t child = spawned->pid();
    KavriLog::info(area, "the launcher started " + program);
    // Kept before the pid is released, so the end callback's forget always finds the program it
    // removes.
    starter_.keep(std::move(spawned));
    reply(DesktopLauncherAnswer::started(program, static_cast<std::uint32_t>(child)));
    // Last step: this releases a waiting end callback, so its "ended" event follows the "started"
    // answer.
    started->set_value(child);
}

void LauncherHandlers::browse(const DesktopLauncherRequest& request, const Reply& reply) {
    // The starter decides whether the address may be opened; true answers browseOpened, false
    // browseRefused.
    reply(DesktopLauncherAnswer::plain(starter_.browse(request.texts().front(), area)
                                           ? AnswerCase::browseOpened
                                           : AnswerCase::browseRefused));
}

void LauncherHandlers::autostart(const DesktopLauncherRequest& request, const Reply& reply) {
    // No autostart folder was known at construction, so both setting and reading fail.
    if (!autostart_) {
        KavriLog::error(area, "the launcher knows no folder for the start at login");
        reply(DesktopLauncherAnswer::plain(AnswerCase::autostartFailed));
        return;
    }
    try {
        // Only setAutostart changes the entry; any other autostart request just reports the
        // current status.
        if (request.which() == RequestCase::setAutostart) {
            if (request.on()) {
                autostart_->enable();
            } else {
                autostart_->disable();
            }
        }
        // The status is read after any change, so the answer shows the state the entry actually
        // ended in.
        reply(DesktopLauncherAnswer::autostart(autostart_->status()));
    } catch (const SystemError& error) {
        KavriLog::error(area, "the launcher could not change the start at login", error);
        reply(DesktopLauncherAnswer::plain(AnswerCase::autostartFailed));
    }
}

}  // namespace kavri
