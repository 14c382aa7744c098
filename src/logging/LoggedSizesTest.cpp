/*
 * Checks both size forms against a table covering the rounding edge, a negative count and the
 * int64 extremes. It also checks that the redaction passes each written form unchanged inside a
 * sentence while still taking a bare eight-digit count.
 */
#include "logging/LoggedSizes.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "logging/KavriLogRedaction.hpp"

namespace kavri::loggedsizestest {
namespace {

// Eight digits in a row are what the redaction takes for a phone number; every written form
// passes it unchanged.
TEST(LoggedSizesTest, WritesCountsThatTheRedactionLeaves) {
    struct Case {
        std::int64_t bytes;
        std::string mebibytes;
        std::string grouped;
    };
    // 52,428 and 52,429 straddle half a tenth: 524,280 + 524,288 falls just short of 1,048,576,
    // while 524,290 + 524,288 reaches it.
    const std::vector<Case> cases = {
        {0, "0.0 MiB", "0"},
        {999, "0.0 MiB", "999"},
        {52'428, "0.0 MiB", "52,428"},
        {52'429, "0.1 MiB", "52,429"},
        {1'048'576, "1.0 MiB", "1,048,576"},
        {46'250'196, "44.1 MiB", "46,250,196"},
        {16'777'216, "16.0 MiB", "16,777,216"},
        {1'048'051, "1.0 MiB", "1,048,051"},
        {51'380'347, "49.0 MiB", "51,380,347"},
        {2'783'446'880, "2654.5 MiB", "2,783,446,880"},
        {-46'250'196, "-44.1 MiB", "-46,250,196"},
        {std::numeric_limits<std::int64_t>::max(), "8796093022208.0 MiB",
         "9,223,372,036,854,775,807"},
        {std::numeric_limits<std::int64_t>::min(), "-8796093022208.0 MiB",
         "-9,223,372,036,854,775,808"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.bytes);
        EXPECT_EQ(LoggedSizes::mebibytes(each.bytes), each.mebibytes);
        EXPECT_EQ(LoggedSizes::grouped(each.bytes), each.grouped);
        for (const auto& line :
             {"installing " + each.mebibytes, "fetching from byte " + each.grouped + " failed"}) {
            // Each form is checked inside a sentence, as it would stand in a log line, with no
            // identifier numbering.
            EXPECT_EQ(KavriLogRedaction::clean(line, nullptr), line);
        }
    }
    // What the forms stand in for.
    EXPECT_EQ(KavriLogRedaction::clean("installing 46250196 bytes", nullptr),
              "installing <phone> bytes");
}

}  // namespace
}  // namespace kavri::loggedsizestest
