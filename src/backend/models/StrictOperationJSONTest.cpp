/*
 * Checks the strict reader against nlohmann's standard parser on accepted input, that each refused
 * input throws invalidMessage, the byte and depth limits at their exact bounds, how numbers are
 * typed, the exact-integer rule, canonical base64 and key-order-blind equality. Each refusal goes
 * through refused, which runs decode and compares the case that thrownCase reports, so a read that
 * succeeds or throws another case counts as not refused.
 */
#include "backend/models/StrictOperationJSON.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri::strictoperationjsontest {
namespace {

using namespace std::string_literals;

// Compares the case thrownCase reports for the decode call with invalidMessage; any other outcome
// gives false, so the EXPECT_TRUE at the call site fails and prints the text.
bool refused(const std::string& bytes) {
    return testing::thrownCase<PrivateBetaOperationWireError>([&] {
               StrictOperationJSON::decode(bytes);
           }) == PrivateBetaOperationWireError::Case::invalidMessage;
}

// Depth n is written as n opening then n closing brackets: nested(2) is "[[]]", an array holding
// one empty array.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Each text here must read as nlohmann reads it, equal as a value and in its dump, so the strict
// reader changes no value, number type or member order; the 30-digit integer must become the same
// double as in the standard reader.
TEST(StrictOperationJSONTest, ReadsWhatTheStandardReaderReadsTheSameWay) {
    const std::string accepted[] = {
        "{}",
        "[]",
        " \t\n\r{ \t\n\r} \r\n",
        "[ ]",
        R"({"b":1,"a":[true,false,null],"c":{"d":"e"}})",
        R"([{"a":1},{"a":2}])",    // the same key in sibling objects
        R"({"a":{"a":{"a":1}}})",  // and in nested ones
        R"({"a":"\/\"\\\b\f\n\r\t"})",
        R"({"a":"\u00e9\u00E9"})",
        "{\"a\":\"\xC3\xA9 \xF0\x9F\x98\x80\"}",
        R"({"\ud83d\ude00":"\u0000"})",
        "{\"a\":\"\x7F\"}",
        R"([0,-0,1.5,-1.5e-3,1E+2,123456789012345678901234567890])",
        nested(StrictOperationJSON::maximumDepth),
    };
    // The dump comparison catches differences that value equality might hide, such as member order
    // inside objects.
    for (const auto& text : accepted) {
        const Json strict = StrictOperationJSON::decode(text);
        const Json standard = Json::parse(text);
        EXPECT_EQ(strict, standard) << text;
        EXPECT_EQ(strict.dump(), standard.dump()) << text;
    }
}

TEST(StrictOperationJSONTest, RefusesWhatALenientReaderWouldResolve) {
    // The last entry is one level deeper than maximumDepth; "[1]\0"s uses the s suffix so the NUL
    // byte stays in the string instead of ending the literal.
    const std::string refusedTexts[] = {
        "",
        " ",
        "{",
        "}",
        "[[]",
        R"({"a":1,"a":1})",                  // a repeated key, even with equal values
        R"({"a":1,"\u0061":2})",             // the same key spelt with an escape
        R"({"x":[{"y":{"k":1,"k":2}}]})",    // a repeat deep inside
        "{\"\xC3\xA9\":1,\"e\xCC\x81\":2}",  // precomposed and combining forms of one key
        "{\"K\":1,\"\xE2\x84\xAA\":2}",      // KELVIN SIGN is canonically the letter K
        "\xEF\xBB\xBF{}",                    // a byte-order mark
        "{} x",
        "{}{}",
        "{}\f",
        "{\xC2\xA0}",  // a no-break space between tokens
        "[1,]",
        R"({"a":1,})",
        "{,}",
        "[,]",
        "{\"a\":\"tab\there\"}",
        "{\"a\":\"line\nbreak\"}",
        R"({"a":"\x"})",
        R"({"a":"\u12G4"})",
        R"({"a":"\u12"})",
        R"({"a":"\ud800"})",  // a high surrogate alone
        R"({"a":"\udc00"})",  // a low surrogate alone
        R"({"a":"\ud800\u0041"})",
        "{\"a\":\"\xFF\"}",
        "{\"a\":\"\xC0\xAF\"}",      // an overlong slash
        "{\"a\":\"\xED\xA0\x80\"}",  // an encoded surrogate
        "{\"a\":\"\xE2\x82\"}",      // a cut sequence
        R"({"a":"open)",
        R"("text")",
        "1",
        "true",
        "null",
        "[01]",
        "[1.]",
        "[.5]",
        "[-]",
        "[+1]",
        "[1e]",
        "[1e+]",
        "[0x10]",
        "[1e400]",
        "[-1e400]",
        "[tru]",
        "[nul]",
        "[truex]",
        "[NaN]",
        "[Infinity]",
        R"({"a" 1})",
        "{a:1}",
        "{'a':1}",
        "[1 2]",
        R"({"a":1 "b":2})",
        "[1]\0"s,
        nested(StrictOperationJSON::maximumDepth + 1),
    };
    // Streams the text on failure so the input that was wrongly read is named.
    for (const auto& text : refusedTexts) EXPECT_TRUE(refused(text)) << text;
}

TEST(StrictOperationJSONTest, AppliesTheSizeLimitToTheWholeInput) {
    const std::size_t limit = StrictOperationJSON::maximumBytes;
    // Builds a document of exactly size bytes: {"a":" is six bytes and "} is two, so size - 8 x's
    // fill the rest; at the limit the string value holds maximumBytes - 8 characters.
    const auto document = [](std::size_t size) {
        return "{\"a\":\"" + std::string(size - 8, 'x') + "\"}";
    };
    ASSERT_EQ(document(limit).size(), limit);
    EXPECT_EQ(
        StrictOperationJSON::decode(document(limit))["a"].get_ref<const std::string&>().size(),
        limit - 8);
    // One byte over the limit is refused even though the document is otherwise the same shape.
    EXPECT_TRUE(refused(document(limit + 1)));
}

TEST(StrictOperationJSONTest, ChecksDuplicatesInLargeObjectsToo) {
    // Builds {"k0":0,...,"k99":99 without its closing brace, so each case below can append its own
    // tail.
    std::string many = "{";
    for (int i = 0; i < 100; ++i)
        many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    const Json read = StrictOperationJSON::decode(many + "}");
    EXPECT_EQ(read.size(), 100u);
    EXPECT_EQ(read.begin().key(), "k0");  // members keep the order they were written in
    EXPECT_TRUE(refused(many + ",\"k57\":0}"));
    EXPECT_TRUE(refused(many + ",\"\\u006b3\":0}"));
    EXPECT_TRUE(refused(many + ",\"\xC3\xA9\":1,\"e\xCC\x81\":2}"));
}

// 18446744073709551616 is one past the unsigned 64-bit range and -9223372036854775809 one past the
// signed range, so both become doubles; -0 stays a signed integer, 1.0 and 1e3 stay doubles.
TEST(StrictOperationJSONTest, TypesNumbersAsTheStandardReaderDoes) {
    const Json read = StrictOperationJSON::decode(
        "[1,-1,-0,1.0,1e3,18446744073709551615,18446744073709551616,-9223372036854775808,"
        "-9223372036854775809,1e-400,4.9e-324]");
    const Json::value_t expected[] = {
        Json::value_t::number_unsigned, Json::value_t::number_integer,
        Json::value_t::number_integer,  Json::value_t::number_float,
        Json::value_t::number_float,    Json::value_t::number_unsigned,
        Json::value_t::number_float,    Json::value_t::number_integer,
        Json::value_t::number_float,    Json::value_t::number_float,
        Json::value_t::number_float,
    };
    ASSERT_EQ(read.size(), std::size(expected));
    for (std::size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i].type(), expected[i]) << i;
    // 1e-400 underflows to 0.0 rather than being refused, while 4.9e-324 stays a positive
    // subnormal.
    EXPECT_EQ(read[9].get<double>(), 0.0);
    EXPECT_GT(read[10].get<double>(), 0.0);
}

TEST(StrictOperationJSONTest, ExactIntegerRule) {
    // Parsed with the standard reader, so the rule is tested on values the strict reader did not
    // produce. 9223372036854775808 is INT64_MAX + 1, so it gives none whether written as an
    // integer or as 2^63 with .0; -2^63 in either spelling gives INT64_MIN.
    const Json values = Json::parse(
        R"([true, 1, 1.0, -0, -0.0, 2.5, null, "3", 1e3, 9223372036854775807, 9223372036854775808,
            9223372036854775808.0, -9223372036854775808, -9223372036854775808.0, 1e300, false, 0])");
    const std::optional<std::int64_t> expected[] = {
        std::nullopt,
        1,
        1,
        0,
        0,
        std::nullopt,
        std::nullopt,
        std::nullopt,
        1000,
        INT64_MAX,
        std::nullopt,
        std::nullopt,
        INT64_MIN,
        INT64_MIN,
        std::nullopt,
        std::nullopt,
        0,
    };
    ASSERT_EQ(values.size(), std::size(expected));
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(operationInt(values[i]), expected[i]) << values[i].dump();
        // Both names must give the same result for every value.
        EXPECT_EQ(operationWireInt(values[i]), expected[i]) << values[i].dump();
    }
    // A null pointer and a NaN double both give none rather than a conversion.
    EXPECT_EQ(operationInt(nullptr), std::nullopt);
    EXPECT_EQ(operationInt(Json(std::nan(""))), std::nullopt);
}

TEST(StrictOperationJSONTest, RefusesWholeNumbersJustBelowTheSignedRange) {
    // Indices 1 and 2 are written below INT64_MIN and read as doubles; index 1 rounds to the bound
    // itself as a double, yet both must give none, while index 3, the bound written with .0, gives
    // INT64_MIN.
    const Json read = StrictOperationJSON::decode(
        "[-9223372036854775808,-9223372036854775809,-9223372036854776832,-9223372036854775808.0]");
    EXPECT_EQ(operationInt(read[0]), INT64_MIN);
    EXPECT_EQ(operationInt(read[1]), std::nullopt);
    EXPECT_EQ(operationInt(read[2]), std::nullopt);
    EXPECT_EQ(operationInt(read[3]), INT64_MIN);
}

TEST(StrictOperationJSONTest, CanonicalBase64) {
    // Sixteen characters with no padding decode to 16 / 4 × 3 = 12 bytes, which lies within bounds
    // 12..12.
    const Json twelve = "AAECAwQFBgcICQoL";
    const auto bytes = canonicalBase64(&twelve, 12, 12);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 12u);
    EXPECT_EQ((*bytes)[11], 11);

    const struct {
        Json value;
        std::size_t minimum, maximum;
    } refusedCases[] = {
        {"AAECAwQFBgcICQoL\n", 12, 12},  // a line break
        {"AAECAwQFBgcICQoL", 13, 16},    // too short
        {"AAECAwQFBgcICQoL", 1, 11},     // too long
        {"QR==", 1, 1},                  // spare bits set: a second spelling of "QQ=="
        {"QQ", 1, 1},                    // padding missing
        {"QQ=", 1, 1},
        {"Q Q=", 1, 1},
        {"QQ-_", 1, 3},  // the URL alphabet
        {12, 0, 100},
        {nullptr, 0, 100},
    };
    for (const auto& c : refusedCases)
        EXPECT_FALSE(canonicalBase64(&c.value, c.minimum, c.maximum)) << c.value.dump();
    // A null pointer gives none, but an empty text is the canonical spelling of zero bytes and
    // passes bounds 0..0.
    EXPECT_FALSE(canonicalBase64(nullptr, 0, 1));
    const Json empty = "";
    EXPECT_TRUE(canonicalBase64(&empty, 0, 0));
}

TEST(StrictOperationJSONTest, EqualityIgnoresKeyOrderOnly) {
    // a and b differ only in key order at two levels; c changes one array element, which must
    // count.
    const Json a = Json::parse(R"({"b":{"y":1,"x":[1,2]},"a":"/"})");
    const Json b = Json::parse(R"({"a":"/","b":{"x":[1,2],"y":1}})");
    const Json c = Json::parse(R"({"a":"/","b":{"x":[1,3],"y":1}})");
    EXPECT_TRUE(OperationJSONEquality::same(a, b));
    EXPECT_FALSE(OperationJSONEquality::same(a, c));
    // The integer 1 and the double 1.0 count as the same, so the written form used for comparison
    // does not tell them apart.
    EXPECT_TRUE(OperationJSONEquality::same(Json::parse("{\"n\":1}"), Json::parse("{\"n\":1.0}")));
    // \xFF is not UTF-8, so the value cannot be written, and even comparing it with itself gives
    // false.
    const Json unwritable = {{"a", "\xFF"}};
    EXPECT_FALSE(OperationJSONEquality::same(unwritable, unwritable));
}

}  // namespace
}  // namespace kavri::strictoperationjsontest
