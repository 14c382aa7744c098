/*
 * Checks the base64 functions against the standard vectors. It also checks that malformed texts
 * are refused, including a stray character at each place of a long text. Finally it checks that
 * the appender writes and counts the same text for any split of its input, with and without
 * escaped slashes.
 */
#include "platform/text/Base64.hpp"

#include <gtest/gtest.h>

namespace kavri::base64test {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(Base64Test, RoundTripsTheStandardVectors) {
    const struct {
        const char* plain;
        const char* encoded;
    } vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(base64Encode(bytesOf(v.plain)), v.encoded);
        EXPECT_EQ(base64Decode(v.encoded), bytesOf(v.plain)) << v.encoded;
    }
    const std::vector<std::uint8_t> high = {0xFB, 0xFF, 0xBF};
    // 0xFB 0xFF 0xBF gives sextets 62, 63, 62, 63, so both non-letter characters are checked both
    // ways.
    EXPECT_EQ(base64Encode(high), "+/+/");
    EXPECT_EQ(base64Decode("+/+/"), high);
}

TEST(Base64Test, RefusesAnythingButThePaddedStandardForm) {
    for (const char* text :
         {"Zg", "Zg=", "Zg===", "Z===", "====", "Zm9v\n", " Zm9v", "Zm-_", "Zg==Zg==", "Z=g="}) {
        EXPECT_EQ(base64Decode(text), std::nullopt) << text;
    }
    EXPECT_EQ(base64Decode("Zh=="), bytesOf("f"));  // spare bits are the caller's to check
    // Long texts, decoded four characters at a time: a stray character anywhere is refused.
    std::vector<std::uint8_t> bytes(301);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    const std::string text = base64Encode(bytes);
    ASSERT_EQ(base64Decode(text), bytes);
    // 301 bytes leave one byte over, so the text ends in "=="; the loop stops before those two
    // padding places, where "=" would be valid.
    for (std::size_t place = 0; place + 2 < text.size(); ++place) {
        for (const char stray : {'=', '-', '\n', '\0', '\x80'}) {
            std::string spoilt = text;
            spoilt[place] = stray;
            EXPECT_EQ(base64Decode(spoilt), std::nullopt) << place << " " << int(stray);
        }
    }
}

TEST(Base64Test, AppenderGivesTheSameTextForAnySplitAndEscapesSlashesOnRequest) {
    std::vector<std::uint8_t> bytes;
    // 6151 bytes make 2050 whole groups, more than two 1024-group blocks, plus one leftover byte
    // for finish to pad.
    for (int i = 0; i < 3 * 1024 * 2 + 7; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 37));
    bytes[10] = 0xFF, bytes[11] = 0xFF, bytes[12] = 0xFF;  // "////"
    bytes.back() = 0xFF;                                   // the padded last group holds a "/" too
    const std::string whole = base64Encode(bytes);
    std::string escaped;
    for (const char c : whole) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    ASSERT_NE(escaped, whole);
    const std::span<const std::uint8_t> all(bytes);
    // The splits cover an empty first piece, partial groups, and points at and past the 3072-byte
    // block of 1024 groups.
    for (const std::size_t split : {0, 1, 2, 3, 4, 44, 3072, 3073, 6000}) {
        for (const bool escapedSlashes : {false, true}) {
            const std::string& expected = escapedSlashes ? escaped : whole;
            // The prefix shows that the appender appends to the buffer rather than replacing it.
            std::string out = "prefix";
            Base64Appender appender(&out, escapedSlashes);
            // A null buffer makes this appender only count characters.
            Base64Appender counter(nullptr, escapedSlashes);
            for (auto* each : {&appender, &counter}) {
                each->add(all.first(split));
                each->add(all.subspan(split, 1));
                each->add(all.subspan(split + 1));
                each->finish();
            }
            EXPECT_EQ(out, "prefix" + expected) << split;
            EXPECT_EQ(appender.length(), expected.size());
            EXPECT_EQ(counter.length(), expected.size());
        }
    }
}

}  // namespace
}  // namespace kavri::base64test
