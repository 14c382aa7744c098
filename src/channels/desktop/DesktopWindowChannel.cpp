/*
 * Answers the window channel's calls by looking the method name up in a fixed table of handlers
 * and calling the match with a WindowCall that bundles the arguments and the services a handler
 * may use. Most handlers reply at once; the two problem-log ones reply from the log's completion.
 * The time zone is found by trying TZ, then the time-zone file, then the localtime link. Each
 * source goes through the same check: the name must be a plain relative path naming a file under
 * the zoneinfo folder.
 */
#include "channels/desktop/DesktopWindowChannel.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "logging/KavriLog.hpp"
#include "logging/KavriReportFacts.hpp"
#include "platform/system/WholeFile.hpp"

namespace kavri {
namespace {

// Byte limit for the time-zone file, read under the refuse policy. When the read gives no text,
// the next source is tried.
constexpr std::size_t timezoneFileLimit = 4096;
constexpr std::string_view zoneinfoMark = "zoneinfo/";

DesktopChannelError loginItemNotChanged() {
    return DesktopChannelError("loginItem", "The login item did not change.");
}

std::string textOr(const Json& map, const char* key, const char* fallback) {
    auto found = map.find(key);
    return found != map.end() && found->is_string() ? found->get<std::string>() : fallback;
}

void log(const std::optional<Json>& arguments) {
    static const Json empty = Json::object();
    // A static empty object lets map be a reference in both cases, without copying the arguments.
    const Json& map = arguments && arguments->is_object() ? *arguments : empty;
    KavriLog::fromDart(textOr(map, "level", "info"), textOr(map, "area", "app"),
                       textOr(map, "message", ""));
}

void setStartsWithComputer(const std::optional<Json>& arguments, DesktopRunnerAutostart& autostart,
                           const DesktopWindowChannel::Reply& reply) {
    try {
        // Anything but true turns the login item off, so no call can leave it on by mistake.
        if (arguments && arguments->is_boolean() && arguments->get<bool>())
            autostart.enable();
        else
            autostart.disable();
    } catch (const std::exception&) {
        return reply(DesktopChannelAnswer::failure(loginItemNotChanged()));
    }
    // The answer is the status read after the change, not the value that was asked for.
    reply(DesktopChannelAnswer::result(Json(autostart.status())));
}

// A plain relative zone path ("Europe/Copenhagen") naming a file under zoneinfo.
bool namesZone(const std::string& name, const std::filesystem::path& zoneinfo) {
    if (name.empty() || name.front() == '/' || name.back() == '/') return false;
    bool plain = std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '+' || c == '/';
    });
    // The allowed characters leave out ".", so "../../etc/passwd" and a POSIX rule such as
    // "CET-1CEST,M3.5.0,M10.5.0/3" fail here. "//" is refused so a name cannot hold an empty step.
    if (!plain || name.find("//") != std::string::npos) return false;
    std::error_code error;
    return std::filesystem::is_regular_file(zoneinfo / name, error);
}

std::string afterZoneinfo(const std::string& path) {
    // rfind takes the last "zoneinfo/", so "/usr/share/zoneinfo/Europe/Oslo" gives "Europe/Oslo".
    // Without the mark, the empty text comes back, which namesZone refuses.
    auto at = path.rfind(zoneinfoMark);
    return at == std::string::npos ? std::string() : path.substr(at + zoneinfoMark.size());
}

std::optional<std::string> fromTZ(std::string value, const std::filesystem::path& zoneinfo) {
    if (value.starts_with(':')) value.erase(0, 1);
    // Only an absolute path is cut at "zoneinfo/"; a relative value is checked as written.
    if (value.starts_with('/')) value = afterZoneinfo(value);
    if (namesZone(value, zoneinfo)) return value;
    return std::nullopt;
}

std::optional<std::string> fromFile(const DesktopWindowChannel::TimeZoneSources& sources) {
    auto text = WholeFile::read(sources.timezoneFile, timezoneFileLimit, WholeFile::Longer::refuse);
    if (!text) return std::nullopt;
    // Only the first line counts, and only its trailing spaces, tabs and carriage returns are
    // dropped: "Europe/Oslo\n" gives "Europe/Oslo".
    auto line = text->substr(0, text->find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
        line.pop_back();
    if (namesZone(line, sources.zoneinfo)) return line;
    return std::nullopt;
}

std::optional<std::string> fromLink(const DesktopWindowChannel::TimeZoneSources& sources) {
    std::error_code error;
    // read_symlink reads one link's target without following it further. A localtime that is no
    // link gives an error and no zone.
    auto target = std::filesystem::read_symlink(sources.localtime, error);
    if (error) return std::nullopt;
    // lexically_normal folds "." and ".." steps in the target's text without touching the file
    // system, before the part after the last "zoneinfo/" is taken.
    auto name = afterZoneinfo(target.lexically_normal().string());
    if (namesZone(name, sources.zoneinfo)) return name;
    return std::nullopt;
}

}  // namespace

DesktopWindowChannel::TimeZoneSources DesktopWindowChannel::TimeZoneSources::system() {
    TimeZoneSources sources;
    // An unset TZ leaves tz empty. A TZ set to the empty text gives "", which fromTZ then refuses.
    if (const char* tz = std::getenv("TZ")) sources.tz = tz;
    return sources;
}

std::string DesktopWindowChannel::systemTimeZone(const TimeZoneSources& sources) {
    // Each source falls through to the next when it gives no zone, so a TZ naming no zone file
    // does not stop the file and the link from being read.
    if (sources.tz)
        if (auto zone = fromTZ(*sources.tz, sources.zoneinfo)) return *zone;
    if (auto zone = fromFile(sources)) return *zone;
    if (auto zone = fromLink(sources)) return *zone;
    return "UTC";
}

namespace {

using Answer = DesktopChannelAnswer;

// One window call with what its handler may use.
struct WindowCall {
    // Every member is a reference into answer's parameters, valid only while answer runs. A
    // handler that replies later must copy what it needs.
    const std::optional<Json>& arguments;
    DesktopRunnerAutostart& autostart;
    const DesktopWindowChannel::Folder& preferencesFolder;
    const DesktopProblemLog& logs;
    const std::function<void()>& close;
    const std::function<void()>& quit;
    const DesktopWindowChannel::Reply& reply;
};

using WindowHandler = void (*)(const WindowCall&);

void replyNull(const WindowCall& call) {
    call.reply(Answer::result(Json(nullptr)));
}

// A method is found by linear search on its name. Entries past the listed ones would hold a null
// handler, so the size in the type must equal the number of entries listed.
const std::array<std::pair<std::string_view, WindowHandler>, 10> windowMethods = {{
    {"close",
     [](const WindowCall& call) {
         call.close();
         replyNull(call);
     }},
    {"quit",
     [](const WindowCall& call) {
         // The reply is handed over before quit runs, while close runs before its reply.
         replyNull(call);
         call.quit();
     }},
    {"log",
     [](const WindowCall& call) {
         log(call.arguments);
         replyNull(call);
     }},
    {"problemReportFacts",
     [](const WindowCall& call) {
         // reply is captured by value because the log may complete after answer has returned, when
         // call and the Reply it refers to may be gone.
         call.logs.lines([reply = call.reply](std::vector<std::string> lines) {
             reply(Answer::result(KavriReportFacts::facts(lines)));
         });
     }},
    {"forgetProblemLog",
     [](const WindowCall& call) {
         call.logs.forget([reply = call.reply] { reply(Answer::result(Json(nullptr))); });
     }},
    {"startsWithComputer",
     [](const WindowCall& call) { call.reply(Answer::result(Json(call.autostart.status()))); }},
    {"setStartsWithComputer",
     [](const WindowCall& call) {
         setStartsWithComputer(call.arguments, call.autostart, call.reply);
     }},
    {"preferencesFolder",
     [](const WindowCall& call) {
         auto folder = call.preferencesFolder();
         if (!folder)
             return call.reply(Answer::failure(DesktopChannelError(
                 "preferences_folder_unknown", "The app's folder is not known.")));
         call.reply(Answer::result(Json(folder->string())));
     }},
    {"systemTimeZone",
     [](const WindowCall& call) {
         // Reads the environment and the system's files at each call; the call's arguments are not
         // used.
         call.reply(Answer::result(Json(DesktopWindowChannel::systemTimeZone())));
     }},
    {"openLoginItemsSettings",
     [](const WindowCall& call) {
         if (call.autostart.openSettings()) return replyNull(call);
         call.reply(
             Answer::failure(DesktopChannelError("loginItem", "The settings did not open.")));
     }},
}};

}  // namespace

void DesktopWindowChannel::answer(const std::string& method, const std::optional<Json>& arguments,
                                  DesktopRunnerAutostart& autostart,
                                  const Folder& preferencesFolder, const DesktopProblemLog& logs,
                                  const std::function<void()>& close,
                                  const std::function<void()>& quit, const Reply& reply) {
    auto found = std::ranges::find(windowMethods, std::string_view(method),
                                   &std::pair<std::string_view, WindowHandler>::first);
    if (found == windowMethods.end()) return reply(DesktopChannelAnswer::notImplemented());
    found->second({arguments, autostart, preferencesFolder, logs, close, quit, reply});
}

}  // namespace kavri
