/*
 * Starts helper programs and keeps each child's SpawnedProgram owned, keyed by pid, until its end
 * is reported. The constructor fixes the environment every child gets and adds the starter's own
 * process id under ParentWatch's variable. onPath searches that environment's PATH. browse starts
 * xdg-open for https addresses; keep stores the program, and its end callback removes it through
 * forget, both under one mutex.
 */
#include "channels/launcher/DesktopProgramStarter.hpp"

#include <unistd.h>

#include <future>
#include <utility>

#include "logging/KavriLog.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/ParentWatch.hpp"

extern char** environ;

namespace kavri {

namespace {

constexpr std::string_view browsable = "https://";

}  // namespace

DesktopProgramStarter::DesktopProgramStarter(Environment environment)
    : childEnvironment_(std::move(environment)) {
    childEnvironment_[ParentWatch::starterVariable] = std::to_string(::getpid());
}

DesktopProgramStarter::~DesktopProgramStarter() {
    // Running programs are moved out under the lock and destroyed after it is released, when left
    // goes out of scope.
    std::map<pid_t, std::unique_ptr<SpawnedProgram>> left;
    {
        MutexLock guard(lock_);
        left.swap(running_);
    }
}

DesktopProgramStarter::Environment DesktopProgramStarter::currentEnvironment() {
    Environment variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable(*entry);
        const auto equals = variable.find('=');
        // Entries with no "=" or an empty name are skipped. A value keeps any later "=". For a
        // repeated name, the first entry wins because emplace keeps an existing key.
        if (equals == std::string::npos || equals == 0) continue;
        variables.emplace(variable.substr(0, equals), variable.substr(equals + 1));
    }
    return variables;
}

SpawnRequest DesktopProgramStarter::serviceRequest(const std::filesystem::path& executable) const {
    SpawnRequest request;
    request.executable = executable;
    request.environment = childEnvironment_;
    return request;
}

void DesktopProgramStarter::keep(std::unique_ptr<SpawnedProgram> program) {
    MutexLock guard(lock_);
    running_.emplace(program->pid(), std::move(program));
}

void DesktopProgramStarter::forget(pid_t pid) {
    std::unique_ptr<SpawnedProgram> ended;
    MutexLock guard(lock_);
    if (auto found = running_.extract(pid)) ended = std::move(found.mapped());
    // Destroyed after the lock is released: members are destroyed after the guard.
}

std::optional<std::filesystem::path> DesktopProgramStarter::onPath(std::string_view program) const {
    const auto path = childEnvironment_.find("PATH");
    if (path == childEnvironment_.end()) return std::nullopt;
    std::string_view folders = path->second;
    while (!folders.empty()) {
        const auto colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
        // Empty and relative PATH entries are skipped. The first absolute folder holding an
        // executable candidate wins.
        if (folder.empty() || folder.front() != '/') continue;
        const auto candidate = std::filesystem::path(folder) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

bool DesktopProgramStarter::browse(const std::string& address, std::string_view area) {
    const auto opener = onPath("xdg-open");
    if (address.rfind(browsable, 0) != 0 || !opener) {
        KavriLog::warning(area, opener ? "only https addresses are opened"
                                       : "no xdg-open was found to open an address");
        return false;
    }
    try {
        SpawnRequest spawn = serviceRequest(*opener);
        spawn.arguments = {address};
        // The waiter forgets the opener only once it is kept.
        auto pid = std::make_shared<std::promise<pid_t>>();
        auto known = pid->get_future().share();
        auto opened =
            SpawnedProgram::start(spawn, [this, known](const ProgramEnd&) { forget(known.get()); });
        const pid_t child = opened->pid();
        keep(std::move(opened));
        // The end callback may run before keep has stored the program, so it waits on this future.
        // The value is set only after keep, so forget never runs against a missing entry and
        // leaves nothing behind.
        pid->set_value(child);
    } catch (const SystemError& error) {
        KavriLog::error(area, "xdg-open could not be started", error);
        return false;
    }
    return true;
}

}  // namespace kavri
