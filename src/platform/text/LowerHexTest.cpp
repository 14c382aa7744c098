/*
 * Checks that bytesFromLowerHex gives empty bytes for empty text and three bytes for "00ff7a". Odd
 * lengths, upper case, spaces, other letters and non-ASCII bytes are refused.
 */
#include "platform/text/LowerHex.hpp"

#include <gtest/gtest.h>

namespace kavri {
namespace {

TEST(LowerHexTest, ReadsOnlyEvenLowerCaseHexadecimal) {
    EXPECT_EQ(bytesFromLowerHex(""), std::vector<std::uint8_t>{});
    EXPECT_EQ(bytesFromLowerHex("00ff7a"), (std::vector<std::uint8_t>{0x00, 0xff, 0x7a}));
    for (const char* refused : {"0", "abc", "0A", "FF", "0g", " 0", "0\xc3\xa9", "\xc3\xa9"}) {
        EXPECT_FALSE(bytesFromLowerHex(refused).has_value()) << refused;
    }
}

}  // namespace
}  // namespace kavri
