#include "platform/json/JsonReader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kavri {
namespace {

std::string nestedArrays(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST(JsonReaderTest, ReadsObjectsAndArraysInTextOrder) {
    const auto value = JsonReader::plain(R"({"z":1,"a":[true,null,-2,2.5,"x\/y"],"m":{}})", 10);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->dump(), R"({"z":1,"a":[true,null,-2,2.5,"x/y"],"m":{}})");
    EXPECT_TRUE((*value)["a"][2].is_number_integer());
    EXPECT_TRUE((*value)["z"].is_number_unsigned());
}

// Whether two values hold the same kinds throughout (the library's equality takes 1 and 1u, and
// 1 and 1.0, as equal).
bool sameKinds(const Json& a, const Json& b) {
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_object()) {
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
            if (x.key() != y.key() || !sameKinds(x.value(), y.value())) return false;
        }
    }
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!sameKinds(a[i], b[i])) return false;
        }
    }
    return true;
}

// Texts read in a memory scan, texts at every point where that scan gives them to the library's
// parser, and faults.
std::vector<std::string> textsOfEveryShape() {
    const std::string longText(5000, 'q');
    return {
        R"({"a":"b","n":[0,-0,7,-12,123456789012345678,-123456789012345678]})",
        R"({"n":[-1,1234567890123456789,-1234567890123456789]})",
        R"({"big":18446744073709551615,"bigger":18446744073709551616,"low":-9223372036854775809})",
        R"( { "a" : [ true , false , null ] , "b" : { } , "c" : [ ] } )",
        "{\"tabs\":\t[1,\r\n2]\n}", R"({"escapes":"\"\\\/\b\f\n\r\t","u":"\u00e6\ud83d\ude00"})",
        "{\"danish\":\"bl\xC3\xA5"
        "b\xC3\xA6r\",\"after\":[1]}",
        "{\"long\":\"" + longText + "\",\"x\":\"" + longText + "\\/" + longText + "\"}",
        R"({"f":[1.5,-0.0,1e3,2E-2,1e400]})", "\xEF\xBB\xBF{\"bom\":1}",
        R"([{"a":1},{"a":2,"a":3}])", "{\"x\":\"\x7F\"}",
        R"({"k":1,"o":{"k":2,"in":[{"deep":3}]},"k":"again","\u006b2":0})",
        // Faults: each must be refused.
        "", "{", "[1,]", "[,1]", "{\"a\"}", "{\"a\":}", "{\"a\" 1}", "{1:2}", "[01]", "[-]",
        "[1 2]", "[1]x", "[1] [2]", "[tru]", "[nul]", "[\"a]", "[\"a\\x\"]", "[\"\\u12\"]",
        "[\"tab\there\"]", "{\"a\":\"\xC3\"}", "[\"\\", "7", "\"text\"", std::string("[1]\0", 4),
        std::string("[\"a\0b\"]", 7), "{\"a\":\"\xC3\"", "{\"a\":1}{}", "{\"a\":[1e400]}"};
}

TEST(JsonReaderTest, ReadsEveryTextAsTheLibraryParserDoes) {
    for (const auto& text : textsOfEveryShape()) {
        const auto read = JsonReader::plain(text, 10);
        const Json library = Json::parse(text, nullptr, false);
        const bool refused = library.is_discarded() || !library.is_structured();
        ASSERT_EQ(read.has_value(), !refused) << text;
        if (!read) continue;
        EXPECT_EQ(*read, library) << text;
        EXPECT_TRUE(sameKinds(*read, library)) << text;
    }
}

// The keys alone, of every text and at the depth limit, are those of the object plain reads:
// each in its first place, a repeated one as often as the text has it.
TEST(JsonReaderTest, TopLevelKeysAreThoseOfTheObjectPlainReads) {
    auto texts = textsOfEveryShape();
    texts.insert(texts.end(), {"{\"a\":{\"b\":[1]}}", "{\"a\":{\"b\":1},\"c\":2}", "[[1]]"});
    for (const std::size_t depth : {2, 10}) {
        for (const auto& text : texts) {
            const auto keys = JsonReader::topLevelKeys(text, depth);
            const auto read = JsonReader::plain(text, depth);
            ASSERT_EQ(keys.has_value(), read && read->is_object()) << depth << " " << text;
            if (!keys) continue;
            std::vector<std::string> distinct;
            for (const auto& key : *keys) {
                if (std::find(distinct.begin(), distinct.end(), key) == distinct.end())
                    distinct.push_back(key);
            }
            std::vector<std::string> expected;
            for (const auto& [key, value] : read->items()) expected.push_back(key);
            EXPECT_EQ(distinct, expected) << depth << " " << text;
        }
    }
    EXPECT_EQ(JsonReader::topLevelKeys(R"({"k":1,"o":{"k":2},"k":3})", 2),
              (std::vector<std::string>{"k", "o", "k"}));
}

TEST(JsonReaderTest, RefusesWhatIsNoObjectOrArrayOrIsMalformed) {
    for (const char* text : {"", "5", "\"text\"", "null", "{", "{\"a\":1,}", "[1] [2]",
                             "{\"a\":\"\xC3\"}", "{\"a\":\"\\ud800\"}", "{'a':1}"}) {
        EXPECT_FALSE(JsonReader::plain(text, 10)) << text;
    }
}

TEST(JsonReaderTest, TellsANumberOutOfRangeFromOtherFaults) {
    for (const char* text : {"{\"a\":1e400}", "[-1e400]", "1e400", "{\"a\":[2,{\"b\":1E+999}]}"}) {
        EXPECT_FALSE(JsonReader::plain(text, 10)) << text;
        EXPECT_TRUE(JsonReader::holdsNumberOutOfRange(text)) << text;
    }
    // A fault met first, numbers that fit (also as doubles only), and no fault at all.
    for (const char* text : {"{\"a\":,1e400}", "{'a':1e400}", "[1] 1e400", "[1e308]",
                             "[18446744073709551616]", "5", "{\"a\":1}"}) {
        EXPECT_FALSE(JsonReader::holdsNumberOutOfRange(text)) << text;
    }
}

TEST(JsonReaderTest, RepeatedKeyKeepsFirstPlaceAndLastValue) {
    // Below and above the size at which an object's keys are indexed.
    for (const int others : {1, 20}) {
        std::string text = "{\"k\":1";
        for (int i = 0; i < others; ++i) text += ",\"o" + std::to_string(i) + "\":0";
        text += ",\"k\":{\"v\":2}}";
        const auto value = JsonReader::plain(text, 10);
        ASSERT_TRUE(value) << others;
        EXPECT_EQ(value->size(), static_cast<std::size_t>(others + 1));
        EXPECT_EQ(value->begin().key(), "k");
        EXPECT_EQ(value->begin().value(), Json::parse(R"({"v":2})"));
    }
}

TEST(JsonReaderTest, DepthLimitCountsTheTopLevel) {
    EXPECT_TRUE(JsonReader::plain(nestedArrays(1000), 1000));
    EXPECT_FALSE(JsonReader::plain(nestedArrays(1001), 1000));
    EXPECT_FALSE(JsonReader::plain("{\"a\":{\"b\":[1]}}", 2));
    EXPECT_TRUE(JsonReader::plain("{\"a\":{\"b\":1}}", 2));
    // Far deeper than any machine stack would take recursively.
    EXPECT_FALSE(JsonReader::plain(nestedArrays(2'000'000), 1000));
}

TEST(JsonReaderTest, LargeObjectFindsARepeatedKeyThroughItsIndex) {
    // Reading time per key is measured in bench/ (one object of a million keys).
    constexpr int keys = 20'000;
    std::string text = "{";
    for (int i = 0; i < keys; ++i)
        text += '"' + std::to_string(i) + "\":" + std::to_string(i) + ',';
    text += "\"17\":\"last\"}";
    const auto value = JsonReader::plain(text, 2);
    ASSERT_TRUE(value);
    ASSERT_EQ(value->size(), static_cast<std::size_t>(keys));
    EXPECT_EQ((*value)["17"], "last");
    EXPECT_EQ(std::prev(value->end()).key(), std::to_string(keys - 1));
}

}  // namespace
}  // namespace kavri
