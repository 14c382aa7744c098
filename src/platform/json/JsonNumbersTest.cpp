/*
 * Tests the whole-number conversions on a table of values, and the text reader on numbers at the
 * edge of the signed range and on malformed texts.
 */
#include "platform/json/JsonNumbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace kavri {
namespace {

TEST(JsonNumbersTest, WholeNumbersTable) {
    constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
    constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        Json value;
        std::optional<std::int64_t> signedValue;
        std::optional<std::uint64_t> unsignedValue;
    };
    // Each row gives the expected signed and unsigned results: 2^63 as a double fits only the
    // unsigned range, -2^63 as a double gives the signed minimum, and 2^64, 1e300, NaN, infinity,
    // fractions and non-numbers fit neither.
    const Case cases[] = {
        {Json(7), 7, 7u},
        {Json(-7), -7, std::nullopt},
        {Json(4.0), 4, 4u},
        {Json(-0.0), 0, 0u},
        {Json(4.5), std::nullopt, std::nullopt},
        {Json(int64Max), int64Max, static_cast<std::uint64_t>(int64Max)},
        {Json(int64Min), int64Min, std::nullopt},
        {Json(std::numeric_limits<std::uint64_t>::max()), std::nullopt,
         std::numeric_limits<std::uint64_t>::max()},
        {Json(9223372036854775808.0), std::nullopt, 9223372036854775808ull},  // 2^63
        {Json(-9223372036854775808.0), int64Min, std::nullopt},
        {Json(18446744073709551616.0), std::nullopt, std::nullopt},  // 2^64
        {Json(1e300), std::nullopt, std::nullopt},
        {Json(std::nan("")), std::nullopt, std::nullopt},
        {Json(std::numeric_limits<double>::infinity()), std::nullopt, std::nullopt},
        {Json(true), std::nullopt, std::nullopt},
        {Json("1"), std::nullopt, std::nullopt},
        {Json(nullptr), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wholeInt64(c.value), c.signedValue) << c.value.dump();
        EXPECT_EQ(wholeUInt64(c.value), c.unsignedValue) << c.value.dump();
    }
}

TEST(JsonNumbersTest, WholeNumberTextsJustBelowTheSignedRangeAreRefused) {
    // -9223372036854776832 lies halfway between -2^63 and the next double down and rounds to -2^63
    // under ties-to-even, so like -9223372036854775809 it is refused only because the reader moves
    // it; -9223372036854775808 reads as an integer and the same value written with ".0" is a
    // fractional text left alone, so both give the minimum.
    const Json read = parseJsonText(
        "[-9223372036854775809, -9223372036854775808, -9223372036854775808.0, -9223372036854776832,"
        " 18446744073709551616, 2.5]");
    ASSERT_TRUE(read.is_array());
    const std::optional<std::int64_t> expected[] = {std::nullopt,
                                                    std::numeric_limits<std::int64_t>::min(),
                                                    std::numeric_limits<std::int64_t>::min(),
                                                    std::nullopt,
                                                    std::nullopt,
                                                    std::nullopt};
    ASSERT_EQ(read.size(), std::size(expected));
    for (std::size_t i = 0; i < read.size(); ++i) EXPECT_EQ(wholeInt64(read[i]), expected[i]) << i;
    // The fraction 2.5 passes through the number hook unchanged.
    EXPECT_EQ(read[5].get<double>(), 2.5);
    // An unclosed object, trailing text, empty text and a trailing comma each give the discarded
    // value.
    for (const char* text : {"{", "[1] x", "", "[1,]"}) {
        EXPECT_TRUE(parseJsonText(text).is_discarded()) << text;
    }
    // Ordinary text reads exactly as Json::parse reads it.
    EXPECT_EQ(parseJsonText(R"({"a":[1,"b"]})"), Json::parse(R"({"a":[1,"b"]})"));
}

}  // namespace
}  // namespace kavri
