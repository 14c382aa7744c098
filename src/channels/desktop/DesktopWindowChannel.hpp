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

    // Answers method with arguments; notImplemented for a method the channel does not have.
    // Only two methods look at their arguments: "setStartsWithComputer" enables the login item
    // for the Boolean true and disables it for anything else (false, none, a text, a number);
    // "log" reads a map of text keys (anything else counts as the empty map) whose "level",
    // "area" and "message" fall back to "info", "app" and "" when absent or not text.
    static void answer(const std::string& method, const std::optional<Json>& arguments,
                       DesktopRunnerAutostart& autostart, const Folder& preferencesFolder,
                       const DesktopProblemLog& logs, const std::function<void()>& close,
                       const std::function<void()>& quit, const Reply& reply);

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
