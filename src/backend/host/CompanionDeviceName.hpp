#pragma once
// Device names exchanged with the phone: at most 192 UTF-8 bytes, no blanks at either end (tab
// and Unicode space separators; line breaks are control characters and never admitted), no
// control or line-separator characters.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavri {

struct CompanionDeviceName {
    static constexpr std::size_t maximumBytes = 192;

    // True for a non-empty, well-formed, trimmed name of at most 192 bytes without a scalar below
    // U+0020, from U+007F to U+009F, or U+2028/U+2029. Any thread.
    static bool isAdmitted(std::string_view name);

    // The name made admissible: trimmed, forbidden scalars dropped, cut before the scalar that
    // would pass the smaller of limit and 192 bytes, trimmed again; none when nothing admissible
    // remains or the name is not well-formed UTF-8. Any thread.
    static std::optional<std::string> admitted(const std::optional<std::string>& name,
                                               std::size_t limit = maximumBytes);
};

// The name this computer shows the phone.
struct DesktopComputerName {
    static constexpr const char* fallback = "Kavri";

    // The first of the user-visible name and the host name that is admitted and is not
    // "localhost" (in any letter case), in its admitted form; else "Kavri". Any thread.
    static std::string current();
    static std::string choose(const std::optional<std::string>& userVisibleName,
                              const std::optional<std::string>& hostName);
};

}  // namespace kavri
