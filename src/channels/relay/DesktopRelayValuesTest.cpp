/*
 * Checks the relay value form through its printed text. Tables pair values with their expected
 * relay text, for both copying and moving encodes. Other tables pair relay text with expected
 * values, including badly formed markers that must stay as plain objects. Bytes built from text,
 * and a full round trip, are checked too. NaN never compares equal and -0.0 equals 0.0, so those
 * two are checked with isnan and signbit instead of EXPECT_EQ.
 */
#include "channels/relay/DesktopRelayValues.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "platform/json/JsonWriter.hpp"

namespace kavri {
namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// Builds a Json binary value from raw bytes.
Json bytesValue(std::vector<std::uint8_t> bytes) {
    return Json::binary(std::move(bytes));
}

TEST(DesktopRelayValuesTest, EncodeRows) {
    struct Row {
        std::optional<Json> value;
        const char* relayText;
    };
    // Absent and null both print as null. Integers and booleans stay bare, while whole doubles
    // such as 1.0 and 0.0 still get the "$double" marker.
    const Row rows[] = {
        {std::nullopt, "null"},
        {Json(nullptr), "null"},
        {bytesValue({0, 1, 2, 0xFF}), R"({"$bytes":"AAEC/w=="})"},
        {bytesValue({}), R"({"$bytes":""})"},
        {Json("text/with slash"), R"("text/with slash")"},
        {Json(2.5), R"({"$double":2.5})"},
        {Json(1.0), R"({"$double":1})"},
        {Json(0.0), R"({"$double":0})"},
        {Json(-0.0), R"({"$double":"-0"})"},
        {Json(infinity), R"({"$double":"Infinity"})"},
        {Json(-infinity), R"({"$double":"-Infinity"})"},
        {Json(std::nan("")), R"({"$double":"NaN"})"},
        {Json(3), "3"},
        {Json(-3), "-3"},
        {Json(true), "true"},
        {Json::array({nullptr, 1.5, Json::array({bytesValue({7})})}),
         R"([null,{"$double":1.5},[{"$bytes":"Bw=="}]])"},
        {Json::object({{"z", 0.5}, {"a", nullptr}, {"m", Json::object({{"k", -0.0}})}}),
         R"({"z":{"$double":0.5},"a":null,"m":{"k":{"$double":"-0"}}})"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(JsonWriter::plain(DesktopRelayValues::encode(row.value)), row.relayText);
        // Taken apart, a value encodes alike.
        auto taken = row.value;
        EXPECT_EQ(JsonWriter::plain(DesktopRelayValues::encode(std::move(taken))), row.relayText);
    }
}

TEST(DesktopRelayValuesTest, BytesGivenAsTextEncodeAndDecodeAsBytes) {
    // The length is passed because the text starts with a NUL byte, which would end a plain C
    // string at once.
    const std::string text("\0\x01\x02\xFF", 4);
    const Json built = Json::object({{"body", DesktopRelayValues::encodedBytes(text)}});
    const Json binary = Json::object({{"body", bytesValue({0, 1, 2, 0xFF})}});
    // The same bytes encoded from a binary give the reference text that the text-built form must
    // match.
    const auto relayText = JsonWriter::plain(DesktopRelayValues::encode(binary));
    EXPECT_EQ(JsonWriter::plain(DesktopRelayValues::encode(built)), relayText);
    // Decoding yields a binary, not text, so bytes built with encodedBytes come back as real
    // bytes.
    EXPECT_EQ(DesktopRelayValues::decode(Json::parse(relayText)), binary);
    EXPECT_EQ(JsonWriter::plain(DesktopRelayValues::encodedBytes("")), R"({"$bytes":""})");
}

TEST(DesktopRelayValuesTest, DecodeRows) {
    struct Row {
        const char* relayText;
        std::optional<Json> value;
    };
    // Each row whose expected value is parsed from its own text is a marker that must be left
    // untouched, because its value is the wrong kind, is not exact base64, or sits beside another
    // key.
    const Row rows[] = {
        {"null", std::nullopt},
        {R"({"$double":"Infinity"})", Json(infinity)},
        {R"({"$double":"-Infinity"})", Json(-infinity)},
        {R"({"$double":4})", Json(4.0)},
        {R"({"$double":2.5})", Json(2.5)},
        {R"({"$double":"four"})", Json::parse(R"({"$double":"four"})")},
        {R"({"$double":true})", Json::parse(R"({"$double":true})")},
        {R"({"$double":null})", Json::parse(R"({"$double":null})")},
        {R"({"$bytes":""})", bytesValue({})},
        {R"({"$bytes":"AAEC/w=="})", bytesValue({0, 1, 2, 0xFF})},
        {R"({"$bytes":"AAE"})", Json::parse(R"({"$bytes":"AAE"})")},
        {R"({"$bytes":"AA E="})", Json::parse(R"({"$bytes":"AA E="})")},
        {R"({"$bytes":5})", Json::parse(R"({"$bytes":5})")},
        {R"({"$bytes":"AA==","x":{"$double":1}})", Json::object({{"$bytes", "AA=="}, {"x", 1.0}})},
        {R"([null,1])", Json::array({nullptr, 1})},
        {R"({"a":null,"b":[{"$double":"-0"}]})",
         Json::object({{"a", nullptr}, {"b", Json::array({-0.0})}})},
        {"7", Json(7)},
        {"false", Json(false)},
    };
    for (const auto& row : rows) {
        const auto decoded = DesktopRelayValues::decode(Json::parse(row.relayText));
        EXPECT_EQ(decoded, row.value) << row.relayText;
    }
    // An absent optional decodes to absent without reaching nested.
    EXPECT_FALSE(DesktopRelayValues::decode(std::optional<Json>()));
    const auto nan = DesktopRelayValues::decode(Json::parse(R"({"$double":"NaN"})"));
    ASSERT_TRUE(nan && nan->is_number_float());
    EXPECT_TRUE(std::isnan(nan->get<double>()));
    const auto negativeZero = DesktopRelayValues::decode(Json::parse(R"({"$double":"-0"})"));
    ASSERT_TRUE(negativeZero && negativeZero->is_number_float());
    EXPECT_TRUE(std::signbit(negativeZero->get<double>()));
}

TEST(DesktopRelayValuesTest, EncodedValuesDecodeToThemselves) {
    const Json value =
        Json::object({{"bytes", bytesValue({1, 2, 3})},
                      {"numbers", Json::array({1, -1, 1.25, -0.0, infinity})},
                      {"nested", Json::object({{"null", nullptr}, {"flag", false}})}});
    // The value goes through printed text and a parse, so the markers must survive JSON text
    // itself.
    const auto decoded = DesktopRelayValues::decode(
        Json::parse(JsonWriter::plain(DesktopRelayValues::encode(value))));
    EXPECT_EQ(decoded, value);
}

}  // namespace
}  // namespace kavri
