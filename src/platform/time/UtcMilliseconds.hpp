#pragma once
// The one representation of every stored, compared or signed time: whole milliseconds since
// 1970-01-01 00:00:00 UTC, and its calendar fields in the proleptic Gregorian calendar.

#include <chrono>
#include <cstdint>
#include <optional>

namespace kavri {

using UtcMilliseconds = std::chrono::sys_time<std::chrono::milliseconds>;

// A time's calendar fields in UTC. The year is astronomical (0 is 1 BC, -1 is 2 BC).
struct UtcFields {
    std::int64_t year = 1970;
    int month = 1;        // 1 to 12
    int day = 1;          // 1 to the month's length
    int hour = 0;         // 0 to 23
    int minute = 0;       // 0 to 59
    int second = 0;       // 0 to 59
    int millisecond = 0;  // 0 to 999

    bool operator==(const UtcFields&) const = default;
};

// The fields of any representable time. Never fails. Any thread.
UtcFields utcFields(UtcMilliseconds time) noexcept;

// The time the fields name; none when a field is out of its range (30 February, hour 24) or
// the year lies beyond ±1,000,000. Any thread.
std::optional<UtcMilliseconds> utcTime(const UtcFields& fields) noexcept;

// The system's cut of a finer time to whole milliseconds: rounded to the nearest microsecond
// (halves away from zero), then rounded down to the millisecond, also before 1970. Any thread.
UtcMilliseconds cutToMilliseconds(std::chrono::system_clock::time_point time) noexcept;

// The current wall-clock time, cut to whole milliseconds. Any thread.
UtcMilliseconds utcNow() noexcept;

}  // namespace kavri
