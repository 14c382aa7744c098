/*
 * Converts between whole-millisecond UTC times and their one protocol text. string() formats the
 * fields from utcFields. date() reads the fixed ".mmmZ" tail first, then the year and five
 * two-digit fields in order. It builds a time with utcTime and accepts it only when string() gives
 * back the same text, so the formatter alone decides what is valid. reply() cuts both inputs with
 * canonical() before it compares them.
 */
#include "backend/host/PrivateBetaOperationUTC.hpp"

#include <cstdint>
#include <cstdio>

namespace kavri {

namespace {

// Reads exactly count ASCII digits at text[at]; none for anything else.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    // Checking the end first keeps every index read below inside the text; with count at most 3
    // here, the int cannot overflow.
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The year part: four or more digits (the writer never writes a sign or a fifth leading zero,
// so anything else fails the round trip anyway).
std::optional<std::int64_t> year(std::string_view text, std::size_t& at) {
    // Seven digits bound the value at 9,999,999, so the int64 never overflows; the loop stops at
    // the first non-digit and leaves at on the '-' after the year.
    constexpr std::size_t longestYear = 7;
    std::int64_t value = 0;
    std::size_t count = 0;
    while (at < text.size() && isDigit(text[at])) {
        if (++count > longestYear) return std::nullopt;
        value = value * 10 + (text[at] - '0');
        ++at;
    }
    if (count < 4) return std::nullopt;
    return value;
}

bool expect(std::string_view text, std::size_t& at, char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

}  // namespace

UtcMilliseconds PrivateBetaOperationUTC::canonical(
    std::chrono::system_clock::time_point time) noexcept {
    return cutToMilliseconds(time);
}

std::string PrivateBetaOperationUTC::string(UtcMilliseconds time) {
    const UtcFields f = utcFields(time);
    char buffer[64];
    const char* sign = f.year < 0 ? "-" : "";
    const long long shownYear =
        f.year < 0 ? -static_cast<long long>(f.year) : static_cast<long long>(f.year);
    std::snprintf(buffer, sizeof buffer, "%s%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ", sign, shownYear,
                  f.month, f.day, f.hour, f.minute, f.second, f.millisecond);
    return buffer;
}

std::optional<UtcMilliseconds> PrivateBetaOperationUTC::date(std::string_view text) noexcept {
    constexpr std::size_t fractionTail = 5;  // ".mmmZ"
    // Six characters is the least that keeps the indexes size-5 and size-4 used below in range; ""
    // and ".000Z" both fail here.
    if (text.size() < 6 || text.back() != 'Z' || text[text.size() - fractionTail] != '.')
        return std::nullopt;
    const auto milliseconds = digits(text, text.size() - 4, 3);
    if (!milliseconds) return std::nullopt;

    std::size_t at = 0;
    UtcFields fields;
    const auto parsedYear = year(text, at);
    if (!parsedYear) return std::nullopt;
    fields.year = *parsedYear;
    const auto field = [&](char before, int& out) {
        if (!expect(text, at, before)) return false;
        const auto value = digits(text, at, 2);
        if (!value) return false;
        out = *value;
        at += 2;
        return true;
    };
    if (!field('-', fields.month) || !field('-', fields.day) || !field('T', fields.hour) ||
        !field(':', fields.minute) || !field(':', fields.second)) {
        return std::nullopt;
    }
    // The seconds must end exactly where the checked ".mmmZ" tail begins, so nothing extra may sit
    // between them.
    if (at != text.size() - fractionTail) return std::nullopt;
    fields.millisecond = *milliseconds;

    const auto time = utcTime(fields);
    if (!time) return std::nullopt;
    try {
        // The round trip refuses texts that parse but are not the canonical form: "01970-..."
        // reads year 1970 but writes back as "1970-...".
        if (string(*time) != text) return std::nullopt;
    } catch (...) {
        return std::nullopt;  // only an allocation failure can land here
    }
    return time;
}

UtcMilliseconds PrivateBetaOperationUTC::reply(
    std::chrono::system_clock::time_point now,
    std::chrono::system_clock::time_point notBefore) noexcept {
    const UtcMilliseconds cutNow = canonical(now);
    const UtcMilliseconds cutNotBefore = canonical(notBefore);
    // Example: now 10.0003 s and notBefore 10.0008 s both cut to 10,000 ms, so the reply is 10,000
    // ms and not 10,001.
    return cutNotBefore >= cutNow ? cutNotBefore : cutNow;
}

}  // namespace kavri
