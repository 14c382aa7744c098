/*
 * Checks DesktopWebAddress against tables: the parts parse gives for accepted addresses, the texts
 * it refuses, and which addresses isSecurePage lets open for the sign-in host.
 */
#include "channels/desktop/DesktopWebAddress.hpp"

#include <gtest/gtest.h>

namespace kavri {
namespace {

TEST(DesktopWebAddressTest, PartsOfAddresses) {
    struct Row {
        std::string text;
        std::string scheme;
        std::optional<std::string> userInfo;
        std::string host;
        std::optional<std::string> port;
    };
    // The second row puts a host name before "@": it lands in userInfo, and the host is the one
    // after it. The "%61" row keeps the escape undecoded in the host, and "host:/" gives the empty
    // port.
    const std::vector<Row> rows = {
        {"https://accounts.google.com/o/oauth2?x=1#y", "https", {}, "accounts.google.com", {}},
        {"https://accounts.google.com@evil.example/",
         "https",
         "accounts.google.com",
         "evil.example",
         {}},
        {"https://a:b@evil.example:8443/x", "https", "a:b", "evil.example", "8443"},
        {"https://[::1]:80/", "https", {}, "[::1]", "80"},
        {"https://[2001:db8::7]", "https", {}, "[2001:db8::7]", {}},
        {"HTTPS://Accounts.Google.com?q", "HTTPS", {}, "Accounts.Google.com", {}},
        {"http://host:/", "http", {}, "host", ""},
        {"https://%61ccounts.google.com/", "https", {}, "%61ccounts.google.com", {}},
    };
    for (const auto& row : rows) {
        auto address = DesktopWebAddress::parse(row.text);
        ASSERT_TRUE(address) << row.text;
        EXPECT_EQ(address->scheme, row.scheme) << row.text;
        EXPECT_EQ(address->userInfo, row.userInfo) << row.text;
        EXPECT_EQ(address->host, row.host) << row.text;
        EXPECT_EQ(address->port, row.port) << row.text;
    }
}

TEST(DesktopWebAddressTest, RefusedAddresses) {
    // Each text breaks one rule: no "//" after the scheme, a scheme starting with a digit, an
    // empty host, a backslash, tab, space, NUL or non-ASCII byte, a port holding a letter, an
    // unclosed or non-hex bracket, text after "]" that is no port, a short or non-hex escape, a
    // "<" in the host, an empty host after "@", and an "@" inside the user part. The NUL row is
    // built with an explicit length so the byte stays in the string.
    const std::vector<std::string> texts = {"",
                                            "accounts.google.com",
                                            "https:accounts.google.com",
                                            "https:/accounts.google.com",
                                            "1https://a",
                                            "https://",
                                            "https:///path",
                                            "https://evil.example\\@accounts.google.com/",
                                            "https://evil.example\t@accounts.google.com/",
                                            "https://accounts.google.com /",
                                            "https://accounts.google.com:443x/",
                                            "https://[::1/",
                                            "https://[zz]/",
                                            "https://[::1]x",
                                            "https://a%4@b/",
                                            "https://a%zz/",
                                            "https://acc\xc3\xb6unts.google.com/",
                                            "https://a<b/",
                                            std::string("https://a\0b/", 11),
                                            "https://user@/",
                                            "https://a@b@evil.example/"};
    for (const auto& text : texts) {
        EXPECT_FALSE(DesktopWebAddress::parse(text)) << text;
    }
}

TEST(DesktopWebAddressTest, SecurePagesOnExactlyTheHost) {
    const std::string host(DesktopWebAddress::googleSignInHost);
    struct Row {
        std::string text;
        bool opens;
    };
    // Only the exact scheme "https" with the exact host opens. A user part is ignored, while a
    // longer name, a host placed before "@", a capital letter in scheme or host, and a
    // backslash-split address are all refused.
    for (const auto& row :
         {Row{"https://accounts.google.com/o/oauth2/auth?client_id=1", true},
          Row{"https://user@accounts.google.com/", true}, Row{"http://accounts.google.com/", false},
          Row{"https://accounts.google.com.evil.example/", false},
          Row{"https://accounts.google.com@evil.example/", false},
          Row{"https://Accounts.google.com/", false}, Row{"HTTPS://accounts.google.com/", false},
          Row{"https://evil.example\\@accounts.google.com/", false}}) {
        EXPECT_EQ(DesktopWebAddress::isSecurePage(row.text, host), row.opens) << row.text;
    }
}

}  // namespace
}  // namespace kavri
