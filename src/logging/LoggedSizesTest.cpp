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
        std::string megabytes;
        std::string grouped;
    };
    const std::vector<Case> cases = {
        {0, "0.0 MB", "0"},
        {999, "0.0 MB", "999"},
        {52'428, "0.0 MB", "52,428"},
        {52'429, "0.1 MB", "52,429"},
        {1'048'576, "1.0 MB", "1,048,576"},
        {46'250'196, "44.1 MB", "46,250,196"},
        {16'777'216, "16.0 MB", "16,777,216"},
        {1'048'051, "1.0 MB", "1,048,051"},
        {2'783'446'880, "2654.5 MB", "2,783,446,880"},
        {-46'250'196, "-44.1 MB", "-46,250,196"},
        {std::numeric_limits<std::int64_t>::max(), "8796093022208.0 MB",
         "9,223,372,036,854,775,807"},
        {std::numeric_limits<std::int64_t>::min(), "-8796093022208.0 MB",
         "-9,223,372,036,854,775,808"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.bytes);
        EXPECT_EQ(LoggedSizes::megabytes(each.bytes), each.megabytes);
        EXPECT_EQ(LoggedSizes::grouped(each.bytes), each.grouped);
        for (const auto& line :
             {"installing " + each.megabytes, "fetching from byte " + each.grouped + " failed"}) {
            EXPECT_EQ(KavriLogRedaction::clean(line, nullptr), line);
        }
    }
    // What the forms stand in for.
    EXPECT_EQ(KavriLogRedaction::clean("installing 46250196 bytes", nullptr),
              "installing <phone> bytes");
}

}  // namespace
}  // namespace kavri::loggedsizestest
