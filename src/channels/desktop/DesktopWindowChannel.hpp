#pragma once
// The window channel's calls, answered inside the app: close, quit, log lines from the
// interface, problem-report facts, forgetting the problem log, the login item, the app's folder
// and the system's time zone. Stateless: any thread; the reply runs once, on the thread of the
// completion that leads to it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "channels/desktop/DesktopProblemLog.hpp"
#include "channels/desktop/DesktopRunnerAutostart.hpp"
#include "channels/relay/DesktopChannelAnswer.hpp"

namespace kavri {

struct DesktopWindowChannel {
    using Reply = std::function<void(DesktopChannelAnswer)>;
    using Folder = std::function<std::optional<std::filesystem::path>()>;

    // Answers method with arguments; notImplemented for a method the channel does not have, and
    // invalid() for arguments of another kind than the method takes ("log" a map whose "level",
    // "area" and "message" are texts where present, "setStartsWithComputer" a Boolean, every
    // other method none), doing nothing then.
    static void answer(const std::string& method, const std::optional<Json>& arguments,
                       DesktopRunnerAutostart& autostart, const Folder& preferencesFolder,
                       const DesktopProblemLog& logs, const std::function<void()>& close,
                       const std::function<void()>& quit, const Reply& reply);

    // The channel's invalid-request error: code "window_invalid_request", no details. Built once
    // on first read (thread-safe).
    static const DesktopChannelError& invalid();

    // Where the time zone is read from.
    struct TimeZoneSources {
        std::optional<std::string> tz;
        std::filesystem::path timezoneFile = "/etc/timezone";
        std::filesystem::path localtime = "/etc/localtime";
        std::filesystem::path zoneinfo = "/usr/share/zoneinfo";
        // The environment's TZ and the system's files.
        static TimeZoneSources system();
    };
    // The zone TZ names (a leading ":" dropped; a path under a "zoneinfo/" folder gives the part
    // after it), else the zone in the time-zone file, else the zone path under "zoneinfo/" that
    // localtime links to, else "UTC". A name counts only when it is a plain relative zone path
    // naming a file in the zoneinfo folder.
    static std::string systemTimeZone(const TimeZoneSources& sources = TimeZoneSources::system());
};

}  // namespace kavri
