#pragma once
// The UTC time text of the operation protocol and of the backend's records:
// "yyyy-MM-ddTHH:mm:ss.mmmZ", exactly one text for each whole millisecond.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/time/UtcMilliseconds.hpp"

namespace kavri {

struct PrivateBetaOperationUTC {
    // The time cut to whole milliseconds: rounded to the nearest microsecond, then down to the
    // millisecond. Every time is cut so before it is compared, stored, written or signed.
    static UtcMilliseconds canonical(std::chrono::system_clock::time_point time) noexcept;

    // The text of a time: 24 characters for the years 0000 to 9999 (proleptic Gregorian, UTC);
    // a later year takes more digits, an earlier one a leading "-". Never fails. Any thread.
    static std::string string(UtcMilliseconds time);

    // The time a text names; none unless writing that time back gives exactly the same text
    // (no blanks, no lower-case "z", all leading zeros, a real day). Any thread.
    static std::optional<UtcMilliseconds> date(std::string_view text) noexcept;

    // The time of a reply: both times cut, notBefore when it is not earlier than now, else now.
    static UtcMilliseconds reply(std::chrono::system_clock::time_point now,
                                 std::chrono::system_clock::time_point notBefore) noexcept;
};

}  // namespace kavri
