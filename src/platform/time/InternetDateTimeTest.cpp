/*
 * Checks that formatting drops the fraction of a second and that parsing accepts only the exact
 * UTC form naming a real date and time.
 */
#include "platform/time/InternetDateTime.hpp"

#include <gtest/gtest.h>

namespace kavri::internetdatetimetest {
namespace {

using namespace std::chrono;

TEST(InternetDateTimeTest, FormatsTheWholeSecondInUtc) {
    // The 999 ms are dropped, not rounded, so the text ends in :09.
    const auto time = sys_days(2024y / June / 3) + 8h + 5min + 9s + 999ms;
    EXPECT_EQ(InternetDateTime::format(time), "2024-06-03T08:05:09Z");
    EXPECT_EQ(InternetDateTime::format(system_clock::time_point{}), "1970-01-01T00:00:00Z");
}

TEST(InternetDateTimeTest, ParsesOnlyTheExactForm) {
    EXPECT_EQ(InternetDateTime::parse("2024-02-29T23:59:59Z"),
              sys_days(2024y / February / 29) + 23h + 59min + 59s);
    // Each text breaks one rule: a non-leap 29 February, month 13, hour 24, second 60, an offset,
    // a fraction, a space for T, a non-digit, empty text, wrong length.
    for (const char* text :
         {"2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-06-03T24:00:00Z",
          "2024-06-03T08:05:60Z", "2024-06-03T08:05:09+01:00", "2024-06-03T08:05:09.5Z",
          "2024-06-03 08:05:09Z", "2024-06-03T08:05:0xZ", "", "garbage"}) {
        EXPECT_FALSE(InternetDateTime::parse(text)) << text;
    }
}

}  // namespace
}  // namespace kavri::internetdatetimetest
