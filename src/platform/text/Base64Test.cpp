#include "platform/text/Base64.hpp"

#include <gtest/gtest.h>

namespace kavri {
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
    EXPECT_EQ(base64Encode(high), "+/+/");
    EXPECT_EQ(base64Decode("+/+/"), high);
}

TEST(Base64Test, RefusesAnythingButThePaddedStandardForm) {
    for (const char* text :
         {"Zg", "Zg=", "Zg===", "Z===", "====", "Zm9v\n", " Zm9v", "Zm-_", "Zg==Zg==", "Z=g="}) {
        EXPECT_EQ(base64Decode(text), std::nullopt) << text;
    }
    EXPECT_EQ(base64Decode("Zh=="), bytesOf("f"));  // spare bits are the caller's to check
}

}  // namespace
}  // namespace kavri
