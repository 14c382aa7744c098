#pragma once
// Crash and hang diagnostics of a program turned into short log lines of the area "crash": the
// exception numbers or the hang's length, and the offsets of the program's own stack frames.
// The lines take the normal logging path, so a later problem report can carry them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri {

struct KavriCrashRecords {
    static constexpr std::string_view area = "crash";
    static constexpr std::size_t keptLines = 8;
    static constexpr std::size_t listedFrames = 16;

    // The lines for one diagnostic payload in its JSON form: one per crash, then one per hang,
    // in payload order. mainExecutable is the running program's executable file name, when
    // known. Bytes that are not a JSON object give no lines; values of an unexpected type count
    // as missing. Any thread.
    static std::vector<std::string> lines(std::string_view payload,
                                          const std::optional<std::string>& mainExecutable);
    // Logs the first keptLines lines at level error with the area "crash"; the rest are dropped.
    static void keep(const std::vector<std::string>& lines);
};

// The receiver of the operating system's crash and hang diagnostics. Linux delivers no such
// payloads to a program, so the installed receiver never hears of one; what a delivery would
// log is didReceive's work.
class KavriMetricKitCrashes {
  public:
    // Installs the process's one receiver; later calls do nothing. Any thread.
    static void install();
    static bool isInstalled() noexcept;

    // A delivery of payloads (each its JSON bytes): the lines of every payload in order,
    // kept once for the whole delivery. Any thread.
    void didReceive(const std::vector<std::string>& payloads);
};

}  // namespace kavri
