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
#include "platform/system/ParentWatch.hpp"

namespace kavri {

namespace {

using Kind = DesktopLauncherRequest::Kind;
using RequestCase = DesktopLauncherRequest::Case;
using AnswerCase = DesktopLauncherAnswer::Case;
using Reply = DesktopLauncherServer::Reply;

constexpr std::string_view area = "host";

// The only programs the launcher starts, compared whole with the requested file name.
constexpr std::array<std::string_view, 4> startable = {
    DesktopServiceName::transport, DesktopServiceName::recordings, DesktopServiceName::inference,
    DesktopServiceName::cloud};

constexpr std::string_view browsable = "https://";

// A fixed answer for every request of a kind.
DesktopLauncherServer::Handler answering(AnswerCase which) {
    return [which](const DesktopLauncherRequest&, const Reply& reply) {
        reply(DesktopLauncherAnswer::plain(which));
    };
}

std::optional<std::filesystem::path> onPath(const std::map<std::string, std::string>& environment,
                                            std::string_view program) {
    const auto path = environment.find("PATH");
    if (path == environment.end()) return std::nullopt;
    std::string_view folders = path->second;
    while (!folders.empty()) {
        const auto colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
        if (folder.empty() || folder.front() != '/') continue;
        const auto candidate = std::filesystem::path(folder) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

}  // namespace

LauncherHandlers::LauncherHandlers(std::filesystem::path programs,
                                   std::map<std::string, std::string> environment,
                                   std::optional<XdgAutostartEntry> autostart)
    : programs_(std::move(programs)),
      childEnvironment_(std::move(environment)),
      autostart_(std::move(autostart)) {
    childEnvironment_[ParentWatch::starterVariable] = std::to_string(::getpid());
}

LauncherHandlers::~LauncherHandlers() = default;

DesktopLauncherServer::Handlers LauncherHandlers::handlers(Send send) {
    return {
        {Kind::start, [this, send](const DesktopLauncherRequest& request,
                                   const Reply& reply) { start(request, reply, send); }},
        {Kind::icon,
         [](const DesktopLauncherRequest& request, const Reply& reply) {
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
    const std::string& program = request.texts().front();
    if (std::find(startable.begin(), startable.end(), program) == startable.end()) {
        KavriLog::warning(area, "the launcher refused to start a program that is no service");
        reply(DesktopLauncherAnswer::refused(program));
        return;
    }
    // The end waits for the pid, which is given only once the program is kept and the
    // "started" answer is sent: the app hears of the start before the end.
    auto started = std::make_shared<std::promise<pid_t>>();
    auto pid = started->get_future().share();
    std::unique_ptr<SpawnedProgram> spawned;
    try {
        SpawnRequest spawn;
        spawn.executable = programs_ / program;
        spawn.environment = childEnvironment_;
        spawned = SpawnedProgram::start(spawn, [this, send, pid](const ProgramEnd& end) {
            send(DesktopLauncherEvent::ended(static_cast<std::uint32_t>(pid.get()),
                                             DesktopProgramEnd::of(end).reason()));
            forget(pid.get());
        });
    } catch (const SystemError& error) {
        KavriLog::error(area, program + " did not start", error);
        reply(DesktopLauncherAnswer::refused(program));
        return;
    }
    const pid_t child = spawned->pid();
    KavriLog::info(area, "the launcher started " + program);
    keep(std::move(spawned));
    reply(DesktopLauncherAnswer::started(program, static_cast<std::uint32_t>(child)));
    started->set_value(child);
}

void LauncherHandlers::keep(std::unique_ptr<SpawnedProgram> program) {
    std::lock_guard guard(lock_);
    running_.emplace(program->pid(), std::move(program));
}

void LauncherHandlers::forget(pid_t pid) {
    std::unique_ptr<SpawnedProgram> ended;
    std::lock_guard guard(lock_);
    if (auto found = running_.extract(pid)) ended = std::move(found.mapped());
    // Destroyed on its own waiter thread (which the program allows), after the lock.
}

void LauncherHandlers::browse(const DesktopLauncherRequest& request, const Reply& reply) {
    const std::string& address = request.texts().front();
    const auto opener = onPath(childEnvironment_, "xdg-open");
    if (address.rfind(browsable, 0) != 0 || !opener) {
        KavriLog::warning(area, opener ? "the launcher opens only https addresses"
                                       : "the launcher found no xdg-open to open an address");
        reply(DesktopLauncherAnswer::plain(AnswerCase::browseRefused));
        return;
    }
    try {
        SpawnRequest spawn;
        spawn.executable = *opener;
        spawn.arguments = {address};
        spawn.environment = childEnvironment_;
        auto pid = std::make_shared<std::promise<pid_t>>();
        auto known = pid->get_future().share();
        auto opened =
            SpawnedProgram::start(spawn, [this, known](const ProgramEnd&) { forget(known.get()); });
        const pid_t child = opened->pid();
        keep(std::move(opened));
        pid->set_value(child);
    } catch (const SystemError& error) {
        KavriLog::error(area, "the launcher could not start xdg-open", error);
        reply(DesktopLauncherAnswer::plain(AnswerCase::browseRefused));
        return;
    }
    reply(DesktopLauncherAnswer::plain(AnswerCase::browseOpened));
}

void LauncherHandlers::autostart(const DesktopLauncherRequest& request, const Reply& reply) {
    if (!autostart_) {
        KavriLog::error(area, "the launcher knows no folder for the start at login");
        reply(DesktopLauncherAnswer::plain(AnswerCase::autostartFailed));
        return;
    }
    try {
        if (request.which() == RequestCase::setAutostart) {
            if (request.on()) {
                autostart_->enable();
            } else {
                autostart_->disable();
            }
        }
        reply(DesktopLauncherAnswer::autostart(autostart_->status()));
    } catch (const SystemError& error) {
        KavriLog::error(area, "the launcher could not change the start at login", error);
        reply(DesktopLauncherAnswer::plain(AnswerCase::autostartFailed));
    }
}

}  // namespace kavri
