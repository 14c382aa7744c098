#include "platform/text/LineEnds.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kavri::lineends {
namespace {

// Every placement of a newline and of a high byte across the vector widths and their tails.
TEST(LineEndsTest, BothScansFindTheFirstNewlineAndHighBytesBeforeIt) {
    for (std::size_t size : {0u, 1u, 63u, 64u, 65u, 130u, 200u}) {
        for (std::size_t newline = 0; newline <= size; ++newline) {
            for (std::size_t high : {std::size_t{0}, newline / 2, newline + 1, size}) {
                std::vector<std::uint8_t> bytes(size, 'a');
                if (newline < size) bytes[newline] = '\n';
                if (newline + 1 < size) bytes[size - 1] = '\n';
                if (high < size && high != newline) bytes[high] = 0xC3;
                const LineEnd expected{newline, high < newline && high < size};
                EXPECT_EQ(find(bytes), expected) << size << " " << newline << " " << high;
                EXPECT_EQ(findPortably(bytes), expected) << size << " " << newline << " " << high;
            }
        }
    }
}

}  // namespace
}  // namespace kavri::lineends
