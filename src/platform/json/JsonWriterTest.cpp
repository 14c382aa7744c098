/*
 * Checks each writer style against hand-written expected texts: key order (UTF-16 sort or
 * insertion order), whether "/" is escaped, the pretty layout, control characters in lowercase
 * hex, exact numbers and the JsonWriteError refusals. Escaping is also compared, at each place of
 * a long text, with a small escaper written in the test, for plain, platformStyle and appendPlain.
 */
#include "platform/json/JsonWriter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace kavri {
namespace {

// Keys come out as Beta, alpha, big, ubig, zeta, then the raw UTF-8 key: an upper-case B has a
// lower code unit than a, and a non-ASCII key sorts after every ASCII one.
TEST(JsonWriterTest, PlatformStyleGolden) {
    Json value = Json::object();
    value["zeta"] = "a/b";
    value["alpha"] = Json::array({1, -2, 3.5, true, nullptr});
    value["\xC3\xA9t\xC3\xA9"] = "\xE2\x80\x9Cquoted\xE2\x80\x9D";  // "été": raw UTF-8
    value["Beta"] = Json::object({{"y", 1}, {"x", "tab\there"}});
    value["big"] = std::numeric_limits<std::int64_t>::max();
    value["ubig"] = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(JsonWriter::platformStyle(value),
              "{\"Beta\":{\"x\":\"tab\\there\",\"y\":1},\"alpha\":[1,-2,3.5,true,null],"
              "\"big\":9223372036854775807,\"ubig\":18446744073709551615,\"zeta\":\"a\\/b\","
              "\"\xC3\xA9t\xC3\xA9\":\"\xE2\x80\x9Cquoted\xE2\x80\x9D\"}");
}

// The outer keys and the nested z, a both stay in the order they were set, and the slash stays
// bare.
TEST(JsonWriterTest, PlainKeepsInsertionOrderAndSlashes) {
    Json value = Json::object();
    value["method"] = "process";
    value["channel"] = "dk.example/operations";
    value["args"] = Json::object({{"z", 1}, {"a", 2}});
    EXPECT_EQ(JsonWriter::plain(value),
              "{\"method\":\"process\",\"channel\":\"dk.example/"
              "operations\",\"args\":{\"z\":1,\"a\":2}}");
}

// Z sorts before chunks and record, the object inside the array is sorted too, slashes stay bare
// and the newline is still escaped.
TEST(JsonWriterTest, SortedBareSlashesSortsEveryDepthAndLeavesSlashes) {
    Json value = Json::object();
    value["record"] = "ab/+c=";
    value["chunks"] = Json::array({Json::object({{"sequence", 0}, {"ciphertextSha256", "x/y"}})});
    value["Z"] = "\n";
    EXPECT_EQ(JsonWriter::sortedBareSlashes(value),
              "{\"Z\":\"\\n\",\"chunks\":[{\"ciphertextSha256\":\"x/y\",\"sequence\":0}],"
              "\"record\":\"ab/+c=\"}");
}

// Each opening bracket ends its line, members sit two spaces deeper than their parent, and the
// closing bracket returns to the parent's depth.
TEST(JsonWriterTest, SortedPrettyIndentsEveryDepth) {
    Json value = Json::object();
    value["zeta"] = "a/b";
    value["alpha"] = Json::array({1, Json::object({{"y", true}, {"x", nullptr}})});
    value["empty"] = Json::object();
    value["none"] = Json::array();
    EXPECT_EQ(JsonWriter::sortedPretty(value),
              "{\n"
              "  \"alpha\" : [\n"
              "    1,\n"
              "    {\n"
              "      \"x\" : null,\n"
              "      \"y\" : true\n"
              "    }\n"
              "  ],\n"
              "  \"empty\" : {},\n"
              "  \"none\" : [],\n"
              "  \"zeta\" : \"a\\/b\"\n"
              "}");
}

TEST(JsonWriterTest, EscapesControlCharactersInLowerCaseHex) {
    const Json value = std::string("q\"b\\\b\f\n\r\t\x01\x1f", 11);
    EXPECT_EQ(JsonWriter::platformStyle(value), "\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\"");
    // The explicit length keeps the NUL byte, which a constructor from a C string would stop at.
    EXPECT_EQ(JsonWriter::platformStyle(Json(std::string("\0", 1))), "\"\\u0000\"");
}

// Texts are scanned eight bytes at a time: every character that needs escaping is found at every
// place of a word, and the bytes around it (0x7F, UTF-8, "/" in the plain style) stay as they are.
TEST(JsonWriterTest, EscapesEachCharacterAtEveryPlaceOfALongText) {
    const auto escapedByHand = [](const std::string& text, bool slash) {
        std::string out = "\"";
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\' || (slash && c == '/')) {
                out += '\\';
                out += c;
            } else if (byte < 0x20) {
                const char* hex = "0123456789abcdef";
                const std::string named[] = {"\\b", "\\t", "\\n", "", "\\f", "\\r"};
                const std::string name = byte >= 8 && byte <= 13 ? named[byte - 8] : "";
                out += name.empty() ? std::string("\\u00") + hex[byte >> 4] + hex[byte & 15] : name;
            } else {
                out += c;
            }
        }
        return out + "\"";
    };
    std::string specials = "\"\\/\x7F\xC3";
    for (int c = 0; c < 0x20; ++c) specials += static_cast<char>(c);
    for (const char special : specials) {
        // Places 0 to 18 cover each offset of the first two eight-byte words and part of the
        // third, and keep clear of the trailing two-byte character at 21 and 22 even when place +
        // 1 is written.
        for (std::size_t place = 0; place < 19; ++place) {
            std::string text = "abcdefghijklmnopqrstu\xC3\xA6";
            text[place] = special;
            if (special == '\xC3') text[place + 1] = '\xA6';  // whole UTF-8 at every place
            const Json value = text;
            EXPECT_EQ(JsonWriter::plain(value), escapedByHand(text, false)) << place;
            EXPECT_EQ(JsonWriter::platformStyle(value), escapedByHand(text, true)) << place;
            // The frame already holds one byte, so appendPlain must add after it and leave it; the
            // comparison skips that byte.
            std::vector<std::uint8_t> frame = {9};
            JsonWriter::appendPlain(frame, Json::object({{"k", value}}));
            EXPECT_EQ(std::string(frame.begin() + 1, frame.end()),
                      "{\"k\":" + escapedByHand(text, false) + "}");
        }
    }
}

// Negative zero prints as 0, whole values drop the fraction, 2^53 - 1 keeps all its digits, and
// very small or large values take an exponent with a sign.
TEST(JsonWriterTest, NumbersAreExactAndShortest) {
    struct Case {
        double number;
        const char* text;
    };
    const Case cases[] = {{1.0, "1"},          {-0.0, "0"},
                          {0.1, "0.1"},        {1e-7, "1e-07"},
                          {2.5e20, "2.5e+20"}, {9007199254740991.0, "9007199254740991"},
                          {-12.0, "-12"},      {1.5, "1.5"}};
    for (const auto& c : cases)
        EXPECT_EQ(JsonWriter::platformStyle(Json(c.number)), c.text) << c.number;
}

TEST(JsonWriterTest, RefusesWhatHasNoJsonText) {
    EXPECT_THROW(JsonWriter::platformStyle(Json(std::nan(""))), JsonWriteError);
    EXPECT_THROW(JsonWriter::plain(Json(std::numeric_limits<double>::infinity())), JsonWriteError);
    EXPECT_THROW(JsonWriter::platformStyle(Json(std::string("\xC3"))), JsonWriteError);
    EXPECT_THROW(JsonWriter::platformStyle(Json::object({{std::string("\xFF"), 1}})),
                 JsonWriteError);
    try {
        JsonWriter::plain(Json::array({std::nan("")}));
        FAIL();
    } catch (const JsonWriteError& error) {
        EXPECT_EQ(error.kind(), JsonWriteError::Case::nonFiniteNumber);
        EXPECT_EQ(error.description(), "nonFiniteNumber");
        EXPECT_EQ(error.code(), 0);
    }
}

TEST(JsonWriterTest, KeysSortByUtf16CodeUnits) {
    // U+1F600 (a surrogate pair in UTF-16) sorts before U+FF21 in UTF-16 though after it by scalar.
    const std::string emoji = "\xF0\x9F\x98\x80", fullwidthA = "\xEF\xBC\xA1";
    EXPECT_TRUE(utf16Less(emoji, fullwidthA));
    EXPECT_FALSE(utf16Less(fullwidthA, emoji));
    EXPECT_TRUE(utf16Less("a", "ab"));
    EXPECT_FALSE(utf16Less("ab", "ab"));
    EXPECT_TRUE(utf16Less("B", "a"));
    // The emoji's first UTF-16 unit is a high surrogate, below 0xFF21, so it is written before the
    // fullwidth letter; z comes first as ASCII.
    Json value = Json::object({{fullwidthA, 1}, {emoji, 2}, {"z", 3}});
    EXPECT_EQ(JsonWriter::platformStyle(value),
              "{\"z\":3,\"" + emoji + "\":2,\"" + fullwidthA + "\":1}");
}

}  // namespace
}  // namespace kavri
