#include "platform/text/UnicodeProperties.hpp"

#include <gtest/gtest.h>

namespace kavri {
namespace {

TEST(UnicodePropertiesTest, PropertyTable) {
    struct Case {
        char32_t c;
        bool whiteSpace, quotation, terminal, lowercase, numeric, letterMarkNumber, bracketOrQuote,
            trimmed;
    };
    const Case cases[] = {
        // c          ws     quote  term   lower  num    LMN    PsPePiPf trim
        {U' ', true, false, false, false, false, false, false, true},
        {U'\t', true, false, false, false, false, false, false, true},
        {U'\u00A0', true, false, false, false, false, false, false, true},  // no-break space (Zs)
        {U'\u2028', true, false, false, false, false, false, false, true},
        {U'\u200B', false, false, false, false, false, false, false,
         false},  // zero width space (Cf)
        {U'.', false, false, true, false, false, false, false, false},
        {U'?', false, false, true, false, false, false, false, false},
        {U'\u3002', false, false, true, false, false, false, false,
         false},  // ideographic full stop
        {U',', false, false, false, false, false, false, false, false},
        {U'"', false, true, false, false, false, false, false, false},
        {U'\u201D', false, true, false, false, false, false, true,
         false},  // right double quote (Pf)
        {U')', false, false, false, false, false, false, true, false},
        {U'\u00AB', false, true, false, false, false, false, true, false},  // « (Pi)
        {U'a', false, false, false, true, false, true, false, false},
        {U'\u00AA', false, false, false, true, false, true, false, false},  // ª is Lo yet Lowercase
        {U'A', false, false, false, false, false, true, false, false},
        {U'7', false, false, false, false, true, true, false, false},
        {U'\u00BD', false, false, false, false, true, true, false, false},   // ½
        {U'\u4E09', false, false, false, false, true, true, false, false},   // 三 (Lo, numeric)
        {U'\u0301', false, false, false, false, false, true, false, false},  // combining acute (Mn)
        {U'\u2014', false, false, false, false, false, false, false, false},  // em dash (Pd)
        {U'\uFFFD', false, false, false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.c));
        EXPECT_EQ(unicode::isWhiteSpace(c.c), c.whiteSpace);
        EXPECT_EQ(unicode::isQuotationMark(c.c), c.quotation);
        EXPECT_EQ(unicode::isSentenceTerminal(c.c), c.terminal);
        EXPECT_EQ(unicode::isLowercase(c.c), c.lowercase);
        EXPECT_EQ(unicode::hasNumericType(c.c), c.numeric);
        EXPECT_EQ(unicode::isLetterMarkOrNumber(c.c), c.letterMarkNumber);
        EXPECT_EQ(unicode::isBracketOrQuotePunctuation(c.c), c.bracketOrQuote);
        EXPECT_EQ(unicode::isTrimmedSpace(c.c), c.trimmed);
    }
}

TEST(UnicodePropertiesTest, AlphabeticTakesLettersAndLetterNumbersOnly) {
    // Letters, a Roman numeral (Nl) and a vowel sign (Mc) are alphabetic.
    for (const char32_t c : {U'a', U'\u00C9', U'\u00AA', U'\u4E09', U'\u2160', U'\u093E'})
        EXPECT_TRUE(unicode::isAlphabetic(c)) << static_cast<unsigned>(c);
    // Digits, a fraction, a combining acute, punctuation and an apostrophe are not.
    for (const char32_t c : {U'7', U'\u00BD', U'\u0301', U'-', U'\'', U'\u2019', U' '})
        EXPECT_FALSE(unicode::isAlphabetic(c)) << static_cast<unsigned>(c);
}

TEST(UnicodePropertiesTest, ControlIsGeneralCategoryCcAlone) {
    for (const char32_t c : {U'\0', U'\t', U'\x1F', U'\x7F', U'\u0085', U'\u009F'})
        EXPECT_TRUE(unicode::isControl(c)) << static_cast<unsigned>(c);
    // No-break space (Zs), zero width space and BOM (Cf), line separator (Zl), a letter.
    for (const char32_t c : {U' ', U'\u00A0', U'\u200B', U'\uFEFF', U'\u2028', U'a'})
        EXPECT_FALSE(unicode::isControl(c)) << static_cast<unsigned>(c);
}

TEST(UnicodePropertiesTest, TrimsOnlyTheEnds) {
    EXPECT_EQ(unicode::trimmedSpace(" \t\r\n a b \u00A0\u2029"), "a b");
    EXPECT_EQ(unicode::trimmedSpace("   "), "");
    EXPECT_EQ(unicode::trimmedSpace(""), "");
    EXPECT_EQ(unicode::trimmedSpace("\u200Bx"), "\u200Bx");
}

TEST(UnicodePropertiesTest, LowerCasingIsFullAndLocaleIndependent) {
    EXPECT_EQ(unicode::lowercased("EN"), "en");
    EXPECT_EQ(unicode::lowercased("\u0130"), "i\u0307");  // İ keeps its dot as a combining mark
    EXPECT_EQ(unicode::lowercased("I"), "i");             // no Turkish dotless i
    EXPECT_EQ(unicode::lowercased("\u00C6SIR"), "\u00E6sir");
}

TEST(UnicodePropertiesTest, FindsLettersMarksAndNumbersInIllFormedText) {
    EXPECT_FALSE(unicode::containsLetterMarkOrNumber("\xFF\x80 .,!"));
    EXPECT_TRUE(
        unicode::containsLetterMarkOrNumber("\xFF"
                                            "x"));
    EXPECT_FALSE(unicode::containsLetterMarkOrNumber(""));
}

}  // namespace
}  // namespace kavri
