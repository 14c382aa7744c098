/*
 * Checks that shortestText gives the shortest round-trip digits and keeps a point on whole values.
 * Also checks that readDouble and readFloat accept only a text that is one whole number.
 */
#include "platform/text/DecimalText.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace kavri {
namespace {

TEST(DecimalTextTest, ShortestTextKeepsAPointOnWholeValues) {
    const std::vector<std::pair<double, std::string>> cases = {
        {1.1, "1.1"},
        {0.3, "0.3"},
        {0.5, "0.5"},
        {2.0, "2.0"},
        {-3, "-3.0"},
        {1e-7, "0.0000001"},
        {1e21, "1000000000000000000000.0"},
        {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(decimal::shortestText(value), text) << text;
}

TEST(DecimalTextTest, ReadsWholeTextsOnly) {
    // "1e-400" underflows to 0 and is still accepted. The embedded NUL case is refused even though
    // "1" alone would read.
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"1.5", 1.5},  {"+2", 2.0},    {"-0.25", -0.25}, {".5", 0.5}, {"5.", 5.0},
        {"1e3", 1000}, {"0x1p3", 8.0}, {"1e-400", 0.0},  {"", {}},    {" 1", {}},
        {"1 ", {}},    {"abc", {}},    {"1,5", {}},      {"--1", {}}, {std::string("1\0", 2), {}},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(decimal::readDouble(text), value) << text;
    EXPECT_TRUE(std::isnan(*decimal::readDouble("nan")));
    EXPECT_TRUE(std::isinf(*decimal::readDouble("1e400")));
    EXPECT_TRUE(std::isinf(*decimal::readDouble("-infinity")));
    // "0.1" read as a float equals the float literal 0.1F, not the double 0.1.
    EXPECT_EQ(decimal::readFloat("0.1"), 0.1F);
    // 1e39 is past the float range, so it reads as infinite rather than failing.
    EXPECT_TRUE(std::isinf(*decimal::readFloat("1e39")));
    EXPECT_EQ(decimal::readFloat("0.1x"), std::nullopt);
}

}  // namespace
}  // namespace kavri
