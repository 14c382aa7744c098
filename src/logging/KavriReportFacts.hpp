#pragma once
// The header facts of a problem report, built from log lines: platform, operating-system
// version, device class, and the ordinary lines and the crash lines apart.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/Json.hpp"

namespace kavri {

struct KavriReportFacts {
    // What the report says of this computer.
    struct System {
        std::string platform;                    // "linux x86_64"
        std::string os;                          // the operating system's version text
        std::optional<std::string> deviceModel;  // the firmware's model name, when readable

        // This computer's facts, read now.
        static System current();
    };

    // A JSON object of exactly five entries, in this order: "platform" and "os" (texts),
    // "deviceClass" ("computer, " and the device model, or "computer, linux" without one),
    // "log" (the lines that are not crash lines) and "crashes" (the crash lines), both in their
    // given order. Any thread.
    static Json facts(const std::vector<std::string>& lines);
    static Json facts(const std::vector<std::string>& lines, const System& system);

    // Whether a log line's area is "crash" or ends in "/crash" (another program's crash line read
    // back). The area is the third blank-separated part up to its first ":".
    static bool isCrash(std::string_view line);
};

}  // namespace kavri
