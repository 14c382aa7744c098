/*
 * Tests the codec from both sides. Golden vectors from a test data file are encoded and decoded,
 * and every shortened copy of their bytes must be refused. Table-driven cases cover refusals,
 * typed numeric lists at every padding offset, the depth limit, values the writer rejects, and
 * large maps with a repeated key. The helpers work as a chain: nodeValue turns fixture nodes into
 * Json, expectSame compares by kind and bit pattern, encodeCase and expectDecodes dispatch on the
 * vector's kind, and refused counts only Malformed as a refusal.
 */
#include "channels/desktop/FlutterStandardCodec.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/testing/HexBytes.hpp"
#include "platform/testing/TestData.hpp"

namespace kavri::flutterstandardcodectest {
namespace {

using Bytes = FlutterStandardCodec::Bytes;
using testing::hexBytes;
using testing::hexText;

// The value a fixture node describes: {"t": kind, ...} with doubles as their bit patterns.
std::optional<Json> nodeValue(const Json& node) {
    // at() throws when "t" is missing; any kind not named below falls through to the map branch.
    const std::string kind = node.at("t");
    if (kind == "absent") return std::nullopt;
    if (kind == "null") return Json(nullptr);
    if (kind == "bool") return Json(node.at("v").get<bool>());
    if (kind == "int") return Json(node.at("v").get<std::int64_t>());
    if (kind == "double") {
        // The hex is read big-endian, first byte most significant: "3ff0000000000000" gives
        // pattern 0x3FF0000000000000, the double 1.0.
        const auto bits = hexBytes(node.at("bits"));
        std::uint64_t pattern = 0;
        for (const std::uint8_t b : bits) pattern = (pattern << 8) | b;
        return Json(std::bit_cast<double>(pattern));
    }
    if (kind == "text") return Json(node.at("v").get<std::string>());
    if (kind == "bytes") return Json::binary(hexBytes(node.at("hex")));
    if (kind == "list") {
        Json list = Json::array();
        for (const Json& element : node.at("v")) list.push_back(*nodeValue(element));
        return list;
    }
    Json map = Json::object();
    // Each map entry is a two-element array of key text and value node.
    for (const Json& pair : node.at("v"))
        map[pair.at(0).get<std::string>()] = *nodeValue(pair.at(1));
    return map;
}

// Values compared by their kind too: 1 and 1.0 differ, as do -0.0 and 0.0.
void expectSame(const std::optional<Json>& actual, const std::optional<Json>& expected,
                const std::string& name) {
    // An ASSERT here only returns from this call, so the caller goes on comparing other vectors.
    ASSERT_EQ(actual.has_value(), expected.has_value()) << name;
    if (!actual) return;
    ASSERT_EQ(actual->type(), expected->type()) << name;
    // Doubles are compared by bit pattern, so -0.0 and 0.0 fail to match while two identical NaNs
    // match.
    if (actual->is_number_float()) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(actual->get<double>()),
                  std::bit_cast<std::uint64_t>(expected->get<double>()))
            << name;
    } else if (actual->is_array() || actual->is_object()) {
        ASSERT_EQ(actual->size(), expected->size()) << name;
        // Both iterators advance together; the size check above keeps e from running past its end.
        auto a = actual->items().begin();
        auto e = expected->items().begin();
        for (; a != actual->items().end(); ++a, ++e) {
            if (actual->is_object()) {
                EXPECT_EQ(a.key(), e.key()) << name;
            }
            expectSame(a.value(), e.value(), name);
        }
    } else {
        // Scalars, text and bytes are compared by plain equality once their kinds agree.
        EXPECT_EQ(*actual, *expected) << name;
    }
}

Bytes encodeCase(const Json& vector) {
    const std::string kind = vector.at("kind");
    if (kind == "call") {
        return FlutterStandardCodec::encodeMethodCall(vector.at("method").get<std::string>(),
                                                      nodeValue(vector.at("value")));
    }
    if (kind == "success")
        return FlutterStandardCodec::encodeSuccess(nodeValue(vector.at("value")));
    // Any kind other than call or success is an error vector; a vector without "message" passes
    // nullopt, which encodeError writes as tag 0.
    return FlutterStandardCodec::encodeError(
        vector.at("code").get<std::string>(),
        vector.contains("message") ? std::optional(vector.at("message").get<std::string>())
                                   : std::nullopt,
        nodeValue(vector.at("details")));
}

void expectDecodes(const Json& vector, const Bytes& bytes) {
    const std::string name = vector.at("name");
    const std::string kind = vector.at("kind");
    if (kind == "call") {
        const auto call = FlutterStandardCodec::decodeMethodCall(bytes);
        EXPECT_EQ(call.method, vector.at("method").get<std::string>()) << name;
        expectSame(call.arguments, nodeValue(vector.at("value")), name);
        return;
    }
    // Success and error vectors both go through decodeEnvelope; the flag in the bytes decides the
    // answer's kind, which is then checked against the vector.
    const auto answer = FlutterStandardCodec::decodeEnvelope(bytes);
    if (kind == "success") {
        ASSERT_EQ(answer.kind(), DesktopChannelAnswer::Kind::result) << name;
        expectSame(answer.value(), nodeValue(vector.at("value")), name);
        return;
    }
    ASSERT_EQ(answer.kind(), DesktopChannelAnswer::Kind::failure) << name;
    EXPECT_EQ(answer.error()->code(), vector.at("code").get<std::string>()) << name;
    EXPECT_EQ(answer.error()->message(),
              vector.contains("message") ? std::optional(vector.at("message").get<std::string>())
                                         : std::nullopt)
        << name;
    expectSame(answer.error()->details(), nodeValue(vector.at("details")), name);
}

// Only Malformed counts as refused; any other exception escapes and fails the test, and a normal
// return gives false.
bool refused(const std::function<void()>& step) {
    try {
        step();
    } catch (const FlutterStandardCodec::Malformed&) {
        return true;
    }
    return false;
}

bool decodingRefused(const std::string& kind, const Bytes& bytes) {
    return refused([&] {
        if (kind == "call") {
            FlutterStandardCodec::decodeMethodCall(bytes);
        } else {
            FlutterStandardCodec::decodeEnvelope(bytes);
        }
    });
}

TEST(FlutterStandardCodecTest, GoldenVectorsBothWaysAndEveryCutRefused) {
    const Json vectors = testing::testDataJson("desktop/flutter-codec-vectors.json");
    for (const Json& vector : vectors.at("cases")) {
        const std::string name = vector.at("name");
        const Bytes bytes = hexBytes(vector.at("hex"));
        // Only vectors marked "both" must come out of the encoder byte for byte; the others hold
        // forms that are only read, such as typed lists or large integers.
        if (vector.at("direction") == "both") {
            EXPECT_EQ(hexText(encodeCase(vector)), hexText(bytes)) << name;
        }
        expectDecodes(vector, bytes);
        if (vector.at("kind") == "error") continue;  // bytes after the details are not examined
        // Every proper prefix, from empty to one byte short, must be refused; the full length was
        // decoded above.
        for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
            EXPECT_TRUE(
                decodingRefused(vector.at("kind"), Bytes(bytes.begin(), bytes.begin() + cut)))
                << name << " cut at " << cut;
        }
    }
}

TEST(FlutterStandardCodecTest, ErrorEnvelopesRefusedWhenCut) {
    // The encoder writes nothing after the details, so each shorter prefix lacks part of the
    // envelope and must be refused, which covers the cuts skipped for error vectors above.
    const Bytes bytes = FlutterStandardCodec::encodeError("bad", "It failed.", Json::array({1}));
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        EXPECT_TRUE(decodingRefused("error", Bytes(bytes.begin(), bytes.begin() + cut))) << cut;
    }
}

TEST(FlutterStandardCodecTest, LongTextsTakeTheLongSizeForms) {
    const Json vectors = testing::testDataJson("desktop/flutter-codec-vectors.json");
    for (const Json& vector : vectors.at("longTexts")) {
        const std::size_t count = vector.at("fill").at("count");
        // The text is count copies of the first character of the fill byte; prefixHex carries the
        // flag, tag and size form for that length.
        const std::string text(count, vector.at("fill").at("byte").get<std::string>().at(0));
        Bytes expected = hexBytes(vector.at("prefixHex"));
        expected.insert(expected.end(), text.begin(), text.end());
        EXPECT_EQ(FlutterStandardCodec::encodeSuccess(Json(text)), expected) << count;
        // The same bytes must decode back to the same text, so both long size forms are read as
        // well as written.
        EXPECT_EQ(FlutterStandardCodec::decodeEnvelope(expected).value(), Json(text)) << count;
    }
}

TEST(FlutterStandardCodecTest, RefusalTable) {
    struct Row {
        const char* name;
        const char* kind;
        const char* hex;
    };
    const Row rows[] = {
        {"empty call", "call", ""},
        {"empty envelope", "envelope", ""},
        {"null method name", "call", "0000"},
        {"number as method name", "call", "030100000000"},
        {"list as method name", "call", "0c0000"},
        {"byte after the arguments", "call", "0701610000"},
        {"byte after the success result", "envelope", "000000"},
        {"null map key", "envelope", "000d010001"},
        {"number map key", "envelope", "000d01030100000001"},
        {"bytes as map key", "envelope", "000d0108016101"},
        {"bad UTF-8 text", "envelope", "000702c328"},
        {"bad UTF-8 method name", "call", "0701ff00"},
        {"bad UTF-8 map key", "envelope", "000d010701ff01"},
        {"bad UTF-8 large integer", "envelope", "000501ff"},
        {"tag 15", "envelope", "000f"},
        {"tag 255", "envelope", "00ff"},
        {"error code null", "envelope", "01000000"},
        {"error code number", "envelope", "0103010000000000"},
        {"error message number", "envelope", "0107017803010000000000"},
        {"error message list", "envelope", "010701780c0000"},
        {"error without details", "envelope", "0107017800"},
        {"declared text past the end", "envelope", "0007ffffffffff61"},
        {"declared list past the end", "envelope", "000cffffffffff01"},
        {"declared map past the end", "envelope", "000dffffffffff"},
        {"declared int64 list past the end", "envelope", "000affffffffff0000"},
        {"padding cut by the end", "envelope", "000a00"},
        {"two-byte size cut", "envelope", "0007fe01"},
    };
    // Example row "0007ffffffffff61": flag 0, text tag, the four-byte size form declaring
    // 4,294,967,295 bytes, and only one byte left, so it must be refused without reserving that
    // much.
    for (const Row& row : rows)
        EXPECT_TRUE(decodingRefused(row.kind, hexBytes(row.hex))) << row.name;
}

// A success envelope holding, after a text of textLength bytes in a list (which moves the
// padding before the typed list), one typed list of the given tag and raw little-endian elements.
Bytes typedListEnvelope(std::size_t textLength, std::uint8_t tag, std::size_t width,
                        const std::vector<std::uint64_t>& elements) {
    // Flag 0, a list (tag 12) of two, then a text (tag 7) whose one-byte length works because
    // tests pass fewer than 8.
    Bytes bytes = {0, 12, 2, 7, static_cast<std::uint8_t>(textLength)};
    bytes.insert(bytes.end(), textLength, 'a');
    bytes.push_back(tag);
    // Counts up to 253 take one byte; 300 elements become 254, 0x2C, 0x01, the two-byte
    // little-endian form.
    if (elements.size() <= 253) {
        bytes.push_back(static_cast<std::uint8_t>(elements.size()));
    } else {
        bytes.insert(bytes.end(), {254, static_cast<std::uint8_t>(elements.size() & 0xFF),
                                   static_cast<std::uint8_t>(elements.size() >> 8)});
    }
    while (bytes.size() % width != 0) bytes.push_back(0);
    for (const auto element : elements) {
        // Elements go low byte first; for width 4 only the low 32 bits of each value are written.
        for (std::size_t i = 0; i < width; ++i)
            bytes.push_back(static_cast<std::uint8_t>(element >> (8 * i)));
    }
    return bytes;
}

// Every typed list reads as a plain list of its values, wherever its padding falls, up to the
// long size form; each cut short is refused.
TEST(FlutterStandardCodecTest, TypedListsReadAsPlainListsOfTheirValues) {
    std::vector<std::uint64_t> manyDoubles;
    Json manyValues = Json::array();
    // 300 elements is more than 253, so this case needs the two-byte size form.
    for (int i = 0; i < 300; ++i) {
        manyDoubles.push_back(std::bit_cast<std::uint64_t>(i * 0.5 - 7.0));
        manyValues.push_back(i * 0.5 - 7.0);
    }
    struct Case {
        const char* name;
        std::uint8_t tag;
        std::size_t width;
        std::vector<std::uint64_t> elements;
        Json expected;
    };
    const std::vector<Case> table = {
        {"int32",
         9,
         4,
         {0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 5},
         Json::array({-1, 2147483647, -2147483648LL, 5})},
        {"int64",
         10,
         8,
         {0xFFFFFFFFFFFFFFFE, 0x0102030405060708},
         Json::array({-2, 0x0102030405060708LL})},
        {"float64",
         11,
         8,
         {std::bit_cast<std::uint64_t>(1.5), std::bit_cast<std::uint64_t>(-0.0),
          std::bit_cast<std::uint64_t>(1e300)},
         Json::array({1.5, -0.0, 1e300})},
        {"float32",
         14,
         4,
         {std::bit_cast<std::uint32_t>(0.5f), std::bit_cast<std::uint32_t>(-3.25f)},
         Json::array({0.5, -3.25})},
        {"empty float64", 11, 8, {}, Json::array()},
        {"300 float64", 11, 8, manyDoubles, manyValues},
    };
    for (const auto& each : table) {
        // Text lengths 0 to 7 move the typed list through all eight byte offsets modulo 8, so
        // every padding amount from 0 to 7 is read.
        for (std::size_t textLength = 0; textLength < 8; ++textLength) {
            SCOPED_TRACE(std::string(each.name) + " after " + std::to_string(textLength));
            const Bytes bytes = typedListEnvelope(textLength, each.tag, each.width, each.elements);
            const auto answer = FlutterStandardCodec::decodeEnvelope(bytes);
            expectSame(answer.value(), Json::array({std::string(textLength, 'a'), each.expected}),
                       each.name);
            for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
                EXPECT_TRUE(decodingRefused("envelope", Bytes(bytes.begin(), bytes.begin() + cut)))
                    << cut;
            }
        }
    }
}

TEST(FlutterStandardCodecTest, FlagTwoReadsAsError) {
    // Bytes: flag 2, code "x", a null message, null details, then a trailing 0xff that is never
    // examined; any flag other than 0 gives a failure.
    const auto answer = FlutterStandardCodec::decodeEnvelope(hexBytes("02070178000000ff"));
    ASSERT_EQ(answer.kind(), DesktopChannelAnswer::Kind::failure);
    EXPECT_EQ(*answer.error(), DesktopChannelError("x"));
}

// nested(1) is [], nested(2) is [[]], so the argument counts the arrays.
Json nested(std::size_t depth) {
    Json value = Json::array();
    for (std::size_t i = 1; i < depth; ++i) value = Json::array({std::move(value)});
    return value;
}

TEST(FlutterStandardCodecTest, NestingBeyondTheLimitIsRefusedBothWays) {
    // Exactly maximumDepth levels must round-trip; one more level is refused when written.
    const Bytes deepest = FlutterStandardCodec::encodeSuccess(nested(1000));
    EXPECT_EQ(FlutterStandardCodec::decodeEnvelope(deepest).value(), nested(1000));
    EXPECT_TRUE(refused([] { FlutterStandardCodec::encodeSuccess(nested(1001)); }));
    // A million levels, two bytes each, would overflow a recursive reader's stack.
    Bytes tooDeep{0};
    // After flag 0, each level is a list tag 12 with count 1; the final 0 is the innermost null.
    for (int i = 0; i < 1'000'000; ++i) tooDeep.insert(tooDeep.end(), {12, 1});
    tooDeep.push_back(0);
    EXPECT_TRUE(decodingRefused("envelope", tooDeep));
}

TEST(FlutterStandardCodecTest, WriterRefusesWhatItCannotWrite) {
    const std::optional<Json> unsupported[] = {
        Json(std::uint64_t{1} << 63),
        Json::array({Json("ok"), Json(std::string("\xff"))}),
        Json::object({{std::string("\xc3"), 1}}),
        Json(Json::value_t::discarded),
    };
    for (const auto& value : unsupported) {
        EXPECT_TRUE(refused([&] { FlutterStandardCodec::encodeSuccess(value); }))
            << value->dump(-1, ' ', true);
    }
    EXPECT_TRUE(refused([] { FlutterStandardCodec::encodeMethodCall("\xff", std::nullopt); }));
    EXPECT_TRUE(refused([] { FlutterStandardCodec::encodeError("x", "\xff", std::nullopt); }));
    // The largest unsigned value that is also a signed one is written as a 64-bit integer.
    EXPECT_EQ(hexText(FlutterStandardCodec::encodeSuccess(Json(std::uint64_t{INT64_MAX}))),
              "0004ffffffffffffff7f");
}

TEST(FlutterStandardCodecTest, MapsKeepTheirOrderAndLargeMapsTheLastOfARepeatedKey) {
    // 0x10, 0x27 is 0x2710 = 10,000, little-endian after the two-byte marker 254.
    Bytes bytes{0, 13, 254, 0x10, 0x27};  // 10,000 pairs: keys 0..9,998, then 0 again
    for (int i = 0; i < 10'000; ++i) {
        const std::string key = std::to_string(i == 9'999 ? 0 : i);
        bytes.insert(bytes.end(), {7, static_cast<std::uint8_t>(key.size())});
        bytes.insert(bytes.end(), key.begin(), key.end());
        // The value is an int32 (tag 3) holding i; i stays below 65,536, so its upper two bytes
        // are zero.
        bytes.insert(bytes.end(), {3, static_cast<std::uint8_t>(i & 0xff),
                                   static_cast<std::uint8_t>(i >> 8), 0, 0});
    }
    const Json map = *FlutterStandardCodec::decodeEnvelope(bytes).value();
    // The repeated key "0" leaves 9,999 entries, and its later value 9,999 replaces the first
    // value 0.
    ASSERT_EQ(map.size(), 9'999u);
    EXPECT_EQ(map.begin().key(), "0");
    EXPECT_EQ(map.at("0"), 9'999);
    EXPECT_EQ(map.at("9998"), 9'998);
}

}  // namespace
}  // namespace kavri::flutterstandardcodectest
