/*
 * Answers Unicode property questions about single code points through ICU, using binary properties
 * (has) or general-category masks (inCategories). containsLetterMarkOrNumber and trimmedSpace
 * apply these to UTF-8 text, decoding with utf8::decodeReplacing, which their loops rely on to
 * move index past each character. lowercased uses ICU's root-locale lower-casing.
 */
#include "platform/text/UnicodeProperties.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/text/Utf8.hpp"

namespace kavri::unicode {

namespace {

bool inCategories(char32_t c, std::uint32_t mask) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & mask) != 0;
}

bool has(char32_t c, UProperty property) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), property) != 0;
}

}  // namespace

bool isWhiteSpace(char32_t c) {
    return has(c, UCHAR_WHITE_SPACE);
}
bool isQuotationMark(char32_t c) {
    return has(c, UCHAR_QUOTATION_MARK);
}
bool isSentenceTerminal(char32_t c) {
    return has(c, UCHAR_S_TERM);
}
bool isLowercase(char32_t c) {
    return has(c, UCHAR_LOWERCASE);
}

bool isAlphabetic(char32_t c) {
    return has(c, UCHAR_ALPHABETIC);
}

bool hasNumericType(char32_t c) {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isLetterMarkOrNumber(char32_t c) {
    return inCategories(c, U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK);
}

bool isControl(char32_t c) {
    return inCategories(c, U_GC_CC_MASK);
}

bool isBracketOrQuotePunctuation(char32_t c) {
    return inCategories(c, U_GC_PS_MASK | U_GC_PE_MASK | U_GC_PI_MASK | U_GC_PF_MASK);
}

bool isTrimmedSpace(char32_t c) {
    // Tab, LF through CR, NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR are listed by hand because
    // none of them is in category Zs. Zs adds the spaces such as U+0020 and U+00A0.
    if (c == U'\t' || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029)
        return true;
    return inCategories(c, U_GC_ZS_MASK);
}

bool containsLetterMarkOrNumber(std::string_view text) {
    std::size_t index = 0;
    while (index < text.size()) {
        if (isLetterMarkOrNumber(utf8::decodeReplacing(text, index))) return true;
    }
    return false;
}

std::string_view trimmedSpace(std::string_view text) {
    // first stays text.size() until a non-space is seen; end is the index just past the last
    // non-space. For "  ab " that gives first 2 and end 4, so the result is "ab".
    std::size_t first = text.size(), end = 0, index = 0;
    while (index < text.size()) {
        const std::size_t at = index;
        if (!isTrimmedSpace(utf8::decodeReplacing(text, index))) {
            if (first == text.size()) first = at;
            end = index;
        }
    }
    // Empty or all-space text gives an empty view at the start of text.
    return first == text.size() ? text.substr(0, 0) : text.substr(first, end - first);
}

std::string lowercased(std::string_view text) {
    auto unicodeText = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::string out;
    // The root locale applies no language-specific rules, so for example "I" always lowers to "i".
    unicodeText.toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

}  // namespace kavri::unicode
