#pragma once
// The one entry point through which every program logs. A line has a level, an area (a short
// lower-case topic such as "crash") and a message; it goes first to the replaceable sink (by
// default the system log) and then, when a program has attached one, to its log file, which
// redacts and stores it. Logging never throws.
//
// The sink and the file are process-wide settings guarded by one lock: a line uses the sink and
// file in place when it starts, so replacing either while other threads log is safe (a line
// already started may still reach the one replaced). Every operation may be called from any
// thread.

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri {

class KavriLogFile;

class KavriLog {
  public:
    enum class Level { error, warning, info, debug };
    static constexpr std::array<Level, 4> allLevels = {Level::error, Level::warning, Level::info,
                                                       Level::debug};

    // Receives every line, unredacted; it may be called from several threads at once.
    using Sink =
        std::function<void(Level level, const std::string& area, const std::string& message)>;

    // Whether this is a debug build; it is not.
    static constexpr bool debugBuild = false;

    // The level's raw value: "error", "warning", "info", "debug".
    static std::string_view rawValue(Level level) noexcept;
    // The level whose raw value is text exactly (lower case); none otherwise.
    static std::optional<Level> levelFromRawValue(std::string_view text) noexcept;

    // Log at level error or warning; with an error, the message gets ": " and the error's short
    // description.
    static void error(std::string_view area, std::string_view message) noexcept;
    static void error(std::string_view area, std::string_view message,
                      const std::exception& error) noexcept;
    static void warning(std::string_view area, std::string_view message) noexcept;
    static void warning(std::string_view area, std::string_view message,
                        const std::exception& error) noexcept;
    static void info(std::string_view area, std::string_view message) noexcept;
    static void debug(std::string_view area, std::string_view message) noexcept;
    // Logs a line the desktop interface handed over; a level text that is not one of the raw
    // values counts as "info".
    static void fromDart(std::string_view level, std::string_view area,
                         std::string_view message) noexcept;
    // Logs a line at level with the message exactly as given (the shared path of the operations
    // above and of crash records).
    static void write(Level level, std::string_view area, std::string_view message) noexcept;

    // The one-line description of an error for log lines. Short form: "Type(domain code" then
    // ", " and a decoding location when there is one, ", " and the description when it is 1 to
    // 80 ASCII letters (a bare case name), and ")". Long form (detailed): "Type(" the first 300
    // characters of the description ")". Errors of the system (KavriError) give their own facts;
    // a std::system_error gives its category's name as domain and its value as code; any other
    // std::exception gives its demangled type as domain, code 0 and what() as description.
    static std::string describe(const std::exception& error, bool detailed);

    // Every program's recent lines in the folder of the attached log file, ordered by time; empty
    // when no file is attached.
    static std::vector<std::string> recentLines();
    // Asks the attached log file to forget every program's log files; nothing without a file.
    static void forgetFile();

    // The sink in use (a copy). Throws only when memory runs out.
    static Sink sink();
    // Replaces the sink; an empty sink sends lines to the file alone.
    static void setSink(Sink sink);
    // Writes the line to syslog(3) under the program's name, as "area: message", after the same
    // redaction the log file applies (and line breaks escaped): secrets and personal data must
    // not reach a persistent system log in the clear. Errors and warnings go as LOG_ERR, info
    // as LOG_INFO, debug as LOG_DEBUG.
    static const Sink& defaultSink() noexcept;
    // The text the default sink hands to syslog for a line. Identifiers are numbered by one
    // process-wide table of at most systemLogIdentifierLimit identifiers; when a new one would
    // exceed it, numbering starts again from "#1" (so a number names one identifier only among
    // the lines since the last restart).
    static constexpr std::size_t systemLogIdentifierLimit = 4096;
    static std::string systemLogText(std::string_view area, std::string_view message);
    // The attached log file, or null.
    static std::shared_ptr<KavriLogFile> file();
    // Attaches a log file (null detaches it).
    static void setFile(std::shared_ptr<KavriLogFile> file);
};

}  // namespace kavri
