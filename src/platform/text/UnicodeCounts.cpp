/*
 * Counts and splits UTF-8 text with ICU. Scalar and UTF-16 counts and toUtf16 convert the whole
 * text to an icu::UnicodeString. Grapheme work instead walks a character BreakIterator over a
 * UText opened directly on the UTF-8 bytes, so boundaries arrive as byte offsets and pieces stay
 * views of the input. Every path passes sizes through icuLength, which throws std::length_error
 * beyond INT32_MAX.
 */
#include "platform/text/UnicodeCounts.hpp"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <climits>
#include <memory>
#include <stdexcept>

namespace kavri::unicode {

namespace {

// ICU indexes texts with 32-bit integers; a longer text is refused rather than silently cut.
int32_t icuLength(std::size_t size) {
    if (size > static_cast<std::size_t>(INT32_MAX))
        throw std::length_error("text too long for unicode counting");
    return static_cast<int32_t>(size);
}

icu::UnicodeString icuText(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), icuLength(text.size())));
}

// Walks the grapheme boundaries of a UTF-8 text without converting it; the callback receives the
// byte offset of each boundary after the first and answers whether to go on.
template <typename Visit>
void forEachGraphemeEnd(std::string_view text, Visit visit) {
    // Empty text returns before ICU is touched, so the callback never runs: counts are 0 and
    // graphemes is empty.
    if (text.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    // If this fails, ICU skips the iterator creation on the already failed status, so the one
    // check below covers both.
    UText* utext = utext_openUTF8(nullptr, text.data(), icuLength(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) {
        utext_close(utext);
        throw std::runtime_error("the character break iterator could not start");
    }
    breaks->setText(utext, status);
    // first() sits at offset 0, which is never reported. Each next() gives a later boundary, the
    // last being text.size().
    breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; end = breaks->next()) {
        if (!visit(static_cast<std::size_t>(end))) break;
    }
    breaks.reset();
    utext_close(utext);
}

}  // namespace

std::size_t scalarCount(std::string_view text) {
    const auto utf16 = icuText(text);
    // Counts code points, so a surrogate pair counts once: "😀" is 1 here but 2 in utf16Count.
    return static_cast<std::size_t>(utf16.countChar32());
}

std::size_t utf16Count(std::string_view text) {
    return static_cast<std::size_t>(icuText(text).length());
}

std::size_t graphemeCount(std::string_view text) {
    std::size_t count = 0;
    forEachGraphemeEnd(text, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::size_t graphemePrefixBytes(std::string_view text, std::size_t maxGraphemes) {
    std::size_t count = 0, bytes = 0;
    // Zero asks for no character, so the walk is skipped and the prefix is empty.
    if (maxGraphemes == 0) return 0;
    forEachGraphemeEnd(text, [&](std::size_t end) {
        bytes = end;
        return ++count < maxGraphemes;
    });
    return bytes;
}

std::vector<std::string_view> graphemes(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    forEachGraphemeEnd(text, [&](std::size_t end) {
        // A substring of the caller's text, valid only as long as that text lives.
        pieces.push_back(text.substr(start, end - start));
        start = end;
        return true;
    });
    return pieces;
}

std::u16string toUtf16(std::string_view text) {
    const auto utf16 = icuText(text);
    return std::u16string(reinterpret_cast<const char16_t*>(utf16.getBuffer()),
                          static_cast<std::size_t>(utf16.length()));
}

std::string toUtf8(std::u16string_view text) {
    std::string out;
    // A read-only alias of text is converted straight to UTF-8 without first copying the UTF-16.
    icu::UnicodeString(false, reinterpret_cast<const UChar*>(text.data()), icuLength(text.size()))
        .toUTF8String(out);
    return out;
}

}  // namespace kavri::unicode
