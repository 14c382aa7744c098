#pragma once
// The internet date-time text of a whole second in UTC, "2024-06-13T08:05:09Z": fixed width, so
// that text order is time order.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kavri {

struct InternetDateTime {
    // The text of the whole second at or before time.
    static std::string format(std::chrono::system_clock::time_point time);
    // The second that text names; none unless text has exactly that form (no fraction, no
    // offset other than "Z") and names a real date and time of day.
    static std::optional<std::chrono::sys_seconds> parse(std::string_view text);
};

}  // namespace kavri
