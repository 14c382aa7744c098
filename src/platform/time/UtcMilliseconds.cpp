/*
 * Converts between whole milliseconds since 1970 and proleptic Gregorian UTC fields with era-based
 * day arithmetic. Floor division sends times before 1970 to the earlier day with a non-negative
 * time of day. utcTime checks every field before converting, so only in-range values reach
 * daysFromCivil. cutToMilliseconds rounds to microseconds and then floors to milliseconds, and
 * utcNow applies it to the system clock.
 */
#include "platform/time/UtcMilliseconds.hpp"

namespace kavri {

namespace {

constexpr std::int64_t millisecondsPerDay = 86'400'000;
// A million years is about 3.65e8 days, times 8.64e7 ms is about 3.2e16, far inside int64, so the
// product in utcTime cannot overflow.
constexpr std::int64_t yearLimit = 1'000'000;

// Floor division and its non-negative remainder, for negative times before 1970.
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    // Callers always pass a positive b. floorDiv(-1, 1000) gives q = 0 with remainder -1, so it
    // answers -1.
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

bool isLeapYear(std::int64_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int daysInMonth(std::int64_t year, int month) {
    static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : lengths[month - 1];
}

// Days since 1970-01-01 of a civil date (the proleptic Gregorian calendar, in 400-year eras).
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
    // Years start in March here, so January and February belong to the previous year and the leap
    // day is the last day of the year.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = floorDiv(year, 400);
    const std::int64_t yearOfEra = year - era * 400;
    // Counts days from 1 March: March 1 gives (0 + 2) / 5 = 0, and January 1 gives (1530 + 2) / 5
    // = 306.
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // For 1970-01-01: year 1969, era 4, yearOfEra 369, dayOfYear 306, dayOfEra 135080. 4 × 146097
    // + 135080 = 719468, so the result is 0.
    return era * 146097 + dayOfEra - 719468;
}

void civilFromDays(std::int64_t days, UtcFields& fields) {
    days += 719468;
    const std::int64_t era = floorDiv(days, 146097);
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    fields.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    fields.month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    // Months after the March-based December belong to the next civil year, which undoes the shift
    // of daysFromCivil.
    fields.year = yearOfEra + era * 400 + (fields.month <= 2 ? 1 : 0);
}

}  // namespace

UtcFields utcFields(UtcMilliseconds time) noexcept {
    const std::int64_t milliseconds = time.time_since_epoch().count();
    const std::int64_t days = floorDiv(milliseconds, millisecondsPerDay);
    // ofDay lies in 0 to 86,399,999: -1 ms gives day -1 and ofDay 86,399,999, which is
    // 23:59:59.999 on 1969-12-31.
    std::int64_t ofDay = milliseconds - days * millisecondsPerDay;
    UtcFields fields;
    civilFromDays(days, fields);
    fields.millisecond = static_cast<int>(ofDay % 1000);
    ofDay /= 1000;
    fields.second = static_cast<int>(ofDay % 60);
    ofDay /= 60;
    fields.minute = static_cast<int>(ofDay % 60);
    fields.hour = static_cast<int>(ofDay / 60);
    return fields;
}

std::optional<UtcMilliseconds> utcTime(const UtcFields& f) noexcept {
    if (f.year < -yearLimit || f.year > yearLimit) return std::nullopt;
    if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > daysInMonth(f.year, f.month))
        return std::nullopt;
    if (f.hour < 0 || f.hour > 23 || f.minute < 0 || f.minute > 59 || f.second < 0 ||
        f.second > 59 || f.millisecond < 0 || f.millisecond > 999) {
        return std::nullopt;
    }
    const std::int64_t days = daysFromCivil(f.year, f.month, f.day);
    // 60LL widens the sum to 64 bits before it grows.
    const std::int64_t ofDay = ((f.hour * 60LL + f.minute) * 60 + f.second) * 1000 + f.millisecond;
    return UtcMilliseconds(std::chrono::milliseconds(days * millisecondsPerDay + ofDay));
}

UtcMilliseconds cutToMilliseconds(std::chrono::system_clock::time_point time) noexcept {
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    // Division truncates toward zero, so rest takes the sign of the time. The two tests round
    // halves away from zero.
    std::int64_t microseconds = nanoseconds / 1000;
    const std::int64_t rest = nanoseconds % 1000;
    if (rest >= 500) ++microseconds;
    if (rest <= -500) --microseconds;
    // For -1500 ns: -1 µs with rest -500 becomes -2 µs, and floorDiv gives -1 ms. For 1,499,500
    // ns: 1499 µs becomes 1500 µs, which is 1 ms.
    return UtcMilliseconds(std::chrono::milliseconds(floorDiv(microseconds, 1000)));
}

UtcMilliseconds utcNow() noexcept {
    return cutToMilliseconds(std::chrono::system_clock::now());
}

}  // namespace kavri
