/*
 * Tests the language code of a language text and how a told language settles. The told language
 * comes back unchanged unless its code is auto; otherwise it is matched against the declared
 * languages through an identify function that counts its calls. The last test checks the refusals
 * when nothing usable is heard.
 */
#include "rules/language/SpokenLanguageRule.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kavri {
namespace {

TEST(SpokenLanguageRuleTest, CodeIsTheFirstPieceLowerCased) {
    struct Case {
        std::string language, code;
    };
    const Case cases[] = {
        {"da", "da"}, {"da-DK", "da"},  {"EN-gb", "en"},         {"-en-US", "en"}, {"--", ""},
        {"", ""},     {"AUTO", "auto"}, {"\u0130t", "i\u0307t"}, {"pt--BR", "pt"}};
    for (const auto& c : cases)
        EXPECT_EQ(SpokenLanguageRule::code(c.language), c.code) << c.language;
}

TEST(SpokenLanguageRuleTest, ToldLanguagesSettle) {
    const std::vector<std::string> declared = {"da", "EN", "en-US"};
    int calls = 0;
    // Builds an identify function that returns the given heard value and bumps the shared counter
    // on each call.
    const auto hearing = [&](std::optional<std::string> heard) {
        return [&calls, heard] {
            ++calls;
            return heard;
        };
    };
    struct Case {
        std::string told;
        std::optional<std::string> heard;
        std::string answer;
        int calls;
    };
    // The calls column shows identify runs only when the told code is auto, in any case or with a
    // region; "Auto-GB" settles on "EN" because it comes before "en-US".
    const Case cases[] = {
        {"da-DK", "en", "da-DK", 0},  // not "auto": unchanged, not checked
        {"xx", std::nullopt, "xx", 0}, {"auto", "da", "da", 1},
        {"Auto-GB", "en-GB", "EN", 1},  // the first declared with the heard code, as declared
        {"AUTO", "eN", "EN", 1},
    };
    for (const auto& c : cases) {
        // Reset per case, so each row's expected count stands alone.
        calls = 0;
        EXPECT_EQ(SpokenLanguageRule::told(c.told, declared, hearing(c.heard)), c.answer) << c.told;
        EXPECT_EQ(calls, c.calls) << c.told;
    }
}

TEST(SpokenLanguageRuleTest, NothingUsableHeardIsNotTranscribed) {
    const std::vector<std::string> declared = {"da", "en"};
    EXPECT_THROW(
        SpokenLanguageRule::told("auto", declared, [] { return std::optional<std::string>(); }),
        LanguageNotTranscribed);
    EXPECT_THROW(
        SpokenLanguageRule::told("auto", declared, [] { return std::optional<std::string>("sv"); }),
        LanguageNotTranscribed);
    // An error thrown by identify reaches the caller as it is, not as LanguageNotTranscribed.
    EXPECT_THROW(SpokenLanguageRule::told(
                     "auto", declared,
                     []() -> std::optional<std::string> { throw std::runtime_error("deaf"); }),
                 std::runtime_error);
    const LanguageNotTranscribed error;
    EXPECT_EQ(error.typeName(), "LanguageNotTranscribed");
    EXPECT_EQ(error.domain(), "KavriLanguageRules.LanguageNotTranscribed");
    EXPECT_EQ(error, LanguageNotTranscribed());
}

}  // namespace
}  // namespace kavri
