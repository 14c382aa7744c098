/*
 * Writes and reads the fixed 20-character UTC text of a whole second through the std::chrono
 * calendar types. Parsing checks the separators at fixed offsets, reads each field as ASCII digits
 * and bounds the time of day, then lets year_month_day reject impossible dates.
 */
#include "platform/time/InternetDateTime.hpp"

#include <cstdio>

namespace kavri {

std::string InternetDateTime::format(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor rounds down also before 1970: one millisecond before the epoch gives the second -1,
    // the day -1 and the text 1969-12-31T23:59:59Z.
    const auto second = floor<seconds>(time);
    const auto day = floor<days>(second);
    const year_month_day date(day);
    const hh_mm_ss clock(second - day);
    // 64 bytes leave room for every int the year field can print; %04d only sets a minimum width.
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

namespace {
// The decimal value of text[at, at + count), or -1 when a character is not an ASCII digit.
int digits(std::string_view text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        // A sign, space or letter inside a field makes it -1, which fails the check after the
        // calls.
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}
}  // namespace

std::optional<std::chrono::sys_seconds> InternetDateTime::parse(std::string_view text) {
    using namespace std::chrono;
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    const int y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    const int h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    // Month and day are left to date.ok(), which knows month lengths and leap years.
    if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0 || h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    const year_month_day date{year(y), month(static_cast<unsigned>(mo)),
                              day(static_cast<unsigned>(d))};
    if (!date.ok()) return std::nullopt;
    return sys_days(date) + hours(h) + minutes(mi) + seconds(s);
}

}  // namespace kavri
