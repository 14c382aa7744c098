/*
 * Table test of LanguageNames::english. The expected answers show that case is ignored and region
 * or script subtags after "-" or "_" are dropped. Unknown, empty, leading-dash, NUL-bearing,
 * non-ASCII and overlong codes give no name.
 */
#include "platform/text/LanguageNames.hpp"

#include <gtest/gtest.h>

namespace kavri {
namespace {

TEST(LanguageNamesTest, NamesTable) {
    struct Case {
        std::string code;
        std::optional<std::string> name;
    };
    // std::string("de\0x", 4) keeps the NUL byte, so the code is four bytes long rather than the
    // two a C string would give.
    const Case cases[] = {
        {"en", "English"},           {"de", "German"},
        {"EN", "English"},           {"pt-BR", "Portuguese"},
        {"en_GB", "English"},        {"zh-Hant", "Chinese"},
        {"fil", "Filipino"},         {"xx", std::nullopt},
        {"auto", std::nullopt},      {"", std::nullopt},
        {"-US", std::nullopt},       {std::string("de\0x", 4), std::nullopt},
        {"d\xC3\xA9", std::nullopt}, {std::string(300, 'a'), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(LanguageNames::english(c.code), c.name) << c.code;
}

}  // namespace
}  // namespace kavri
