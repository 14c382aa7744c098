/*
 * Exercises the UTC text rules: the microsecond-then-millisecond cut on both sides of 1970, exact
 * round trips of string() and date() from year 0 to year 10000, and near-miss texts that date()
 * must refuse. It also checks the later-of rule of reply() and that utcFields and utcTime agree
 * from about 1370 to 2569.
 */
#include "backend/host/PrivateBetaOperationUTC.hpp"

#include <gtest/gtest.h>

namespace kavri::privatebetaoperationutctest {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Builds a system_clock time from a signed nanosecond count since 1970, so cases before 1970 are
// written as negative numbers.
std::chrono::system_clock::time_point at(std::int64_t nanosecondsSince1970) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            nanoseconds(nanosecondsSince1970)));
}

UtcMilliseconds ms(std::int64_t count) {
    return UtcMilliseconds(milliseconds(count));
}

TEST(PrivateBetaOperationUTCTest, CutsToWholeMillisecondsAfterRoundingToMicroseconds) {
    // Worked cases: -500 ns is -0.5 µs, rounded away from zero to -1 µs, then floored to -1 ms;
    // -1,000,500 ns rounds to -1,001 µs and floors to -2 ms, while -1,000,001 ns rounds to -1,000
    // µs and stays at -1 ms.
    const struct {
        std::int64_t nanoseconds;
        std::int64_t milliseconds;
    } cases[] = {
        {1'234'500'000, 1234},  // 1.2345 s
        {1'999'999'600, 2000},  // 1.9999996 s rounds up to 2 s
        {1'999'999'400, 1999},
        {-1, 0},     // rounds to 0 microseconds
        {-500, -1},  // half a microsecond before 1970 rounds away from zero
        {-500'000, -1},
        {-1'000'000, -1},
        {-1'000'001, -1},
        {-1'000'500, -2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PrivateBetaOperationUTC::canonical(at(c.nanoseconds)), ms(c.milliseconds))
            << c.nanoseconds;
    }
}

TEST(PrivateBetaOperationUTCTest, TextRoundTrips) {
    const struct {
        std::int64_t milliseconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1234, "1970-01-01T00:00:01.234Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {951'782'400'000, "2000-02-29T00:00:00.000Z"},
        {1'709'251'199'999, "2024-02-29T23:59:59.999Z"},
        {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
        {-62'167'219'200'000, "0000-01-01T00:00:00.000Z"},
        {-30'610'224'000'000, "1000-01-01T00:00:00.000Z"},
        {253'402'300'800'000, "10000-01-01T00:00:00.000Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PrivateBetaOperationUTC::string(ms(c.milliseconds)), c.text);
        EXPECT_EQ(PrivateBetaOperationUTC::date(c.text), ms(c.milliseconds)) << c.text;
    }
    // Year -1 is written with a sign, but date() refuses such text, so only the writing direction
    // is checked here.
    EXPECT_EQ(PrivateBetaOperationUTC::string(ms(-62'167'219'200'001)),
              "-0001-12-31T23:59:59.999Z");
    // Rounding carries into the seconds field: 1.9999996 s becomes 2,000 ms and prints as
    // 00:00:02.000.
    EXPECT_EQ(
        PrivateBetaOperationUTC::string(PrivateBetaOperationUTC::canonical(at(1'999'999'600))),
        "1970-01-01T00:00:02.000Z");
}

TEST(PrivateBetaOperationUTCTest, RefusesEveryOtherText) {
    // Each text misses the canonical form in some way: a field's width, letter case, separator, a
    // calendar field out of range, extra characters around it, a sign, the year's width, or
    // non-ASCII digits.
    const char* refused[] = {
        "",
        "Z",
        ".000Z",
        "1970-01-01T00:00:01.23Z",
        "1970-01-01T00:00:01.2345Z",
        "1970-01-01T00:00:01.234z",
        "1970-01-01T00:00:01,234Z",
        "1970-01-01T00:00:01.234",
        "1970-1-01T00:00:00.000Z",
        "1970-01-1T00:00:00.000Z",
        "1970-01-01T0:00:00.000Z",
        "2023-02-30T00:00:00.000Z",
        "2023-02-29T00:00:00.000Z",
        "2023-13-01T00:00:00.000Z",
        "2023-00-01T00:00:00.000Z",
        "1970-01-01T24:00:00.000Z",
        "1970-01-01T00:60:00.000Z",
        "1970-01-01T23:59:60.000Z",
        " 1970-01-01T00:00:00.000Z",
        "1970-01-01T00:00:00.000Z ",
        "1970-01-01T00:00:00.000Z\n",
        "1970-01-01 00:00:00.000Z",
        "1970-01-01t00:00:00.000Z",
        "+1970-01-01T00:00:00.000Z",
        "-0001-12-31T23:59:59.999Z",
        "01970-01-01T00:00:00.000Z",
        "970-01-01T00:00:00.000Z",
        "1970-01-01T00:00:00.-00Z",
        "1970-01-01T00:00:00.000+00:00",
        "1970-01-01T00:00:00.000Z1970",
        "\xEF\xBC\x91\xEF\xBC\x99\xEF\xBC\x97\xEF\xBC\x90-01-01T00:00:00.000Z",  // full-width
                                                                                 // digits
    };
    for (const char* text : refused)
        EXPECT_EQ(PrivateBetaOperationUTC::date(text), std::nullopt) << text;
}

TEST(PrivateBetaOperationUTCTest, ReplyIsNeverEarlierThanNotBefore) {
    // now cuts to 10,000 ms; a notBefore half a millisecond later cuts to the same 10,000 ms, a
    // later one wins, and an earlier one loses to now.
    const auto now = at(10'000'300'000);  // 10.0003 s
    EXPECT_EQ(PrivateBetaOperationUTC::reply(now, at(10'000'800'000)),
              ms(10'000));  // half a ms later
    EXPECT_EQ(PrivateBetaOperationUTC::reply(now, at(12'345'000'000)), ms(12'345));
    EXPECT_EQ(PrivateBetaOperationUTC::reply(now, at(9'000'000'000)), ms(10'000));
}

TEST(PrivateBetaOperationUTCTest, CalendarFieldsRoundTripOverTheYears) {
    // Every 97th day across 1,200 years in both directions of 1970, at an odd time of day.
    for (std::int64_t day = -219'000; day <= 219'000; day += 97) {
        // 45,296,789 ms into the day is 12:34:56.789, so every time field is nonzero.
        const UtcMilliseconds time = ms(day * 86'400'000 + 45'296'789);
        const UtcFields fields = utcFields(time);
        EXPECT_EQ(fields.hour * 3600'000 + fields.minute * 60'000 + fields.second * 1000 +
                      fields.millisecond,
                  45'296'789);
        EXPECT_EQ(utcTime(fields), time) << day;
        // A refused text maps to ms(1) through value_or; the years in this range, about 1370 to
        // 2569, all lie within 0 to 9999, so the exact time is expected back.
        EXPECT_EQ(
            PrivateBetaOperationUTC::date(PrivateBetaOperationUTC::string(time)).value_or(ms(1)),
            fields.year >= 0 && fields.year <= 9999 ? time : ms(1));
    }
}

}  // namespace
}  // namespace kavri::privatebetaoperationutctest
