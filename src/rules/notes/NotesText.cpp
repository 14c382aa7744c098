/*
 * Trims, splits, joins, lower-cases and repairs UTF-8 text. Trimming white space decodes one
 * scalar at a time with utf8::decodeNext and asks ICU whether each is Unicode white space. An
 * ill-formed byte counts as content, so it stops the trim. Lower-casing converts to ICU's UTF-16
 * strings and maps with the root locale. wellFormed returns valid text as it is and sends only
 * invalid text through the UTF-16 round trip.
 */
#include "rules/notes/NotesText.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/text/UnicodeCounts.hpp"
#include "platform/text/Utf8.hpp"

namespace kavri::notesText {

namespace {

bool isWhiteSpace(char32_t scalar) {
    return u_isUWhiteSpace(static_cast<UChar32>(scalar)) != 0;
}

// Byte offset where the trailing run of white space begins; ill-formed bytes end the run.
std::size_t endWithoutTrailingWhiteSpace(std::string_view text) {
    // `end` ends just past the last content seen, so text that is all white space gives 0.
    std::size_t index = 0, end = 0;
    while (index < text.size()) {
        const auto scalar = utf8::decodeNext(text, index);
        // A byte that does not decode is stepped over by hand, one byte at a time. It counts as
        // content, so for "a\xFF  " the result lies just past the \xFF byte.
        if (!scalar) {
            ++index;
            end = index;
        } else if (!isWhiteSpace(*scalar)) {
            end = index;
        }
    }
    return end;
}

std::size_t startWithoutLeadingWhiteSpace(std::string_view text) {
    std::size_t index = 0;
    while (index < text.size()) {
        std::size_t next = index;
        const auto scalar = utf8::decodeNext(text, next);
        // Stops at the first non-white or ill-formed byte; text that is all white space returns
        // its full size, which leaves an empty view.
        if (!scalar || !isWhiteSpace(*scalar)) return index;
        index = next;
    }
    return index;
}

template <typename Piece>
std::string joinPieces(const std::vector<Piece>& pieces, std::string_view separator) {
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) joined += separator;
        joined += pieces[i];
    }
    return joined;
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view text) {
    const std::size_t start = startWithoutLeadingWhiteSpace(text);
    text.remove_prefix(start);
    // The trailing offset is measured on the view already cut at the front, so both offsets refer
    // to the same text.
    return text.substr(0, endWithoutTrailingWhiteSpace(text));
}

std::string_view trimSpacesAndTabs(std::string_view text) {
    // Plain ASCII trimming with no decoding: only ' ' and '\t' are removed, and a line break
    // stays.
    const auto start = text.find_first_not_of(" \t");
    // Text made only of spaces and tabs, and empty text, both give an empty view.
    if (start == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(" \t");
    return text.substr(start, end - start + 1);
}

bool isBlank(std::string_view text) {
    return trimWhiteSpace(text).empty();
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    // An empty separator would match at every position; the whole text is returned as a single
    // piece instead.
    if (separator.empty()) return {text};
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t found = text.find(separator); found != std::string_view::npos;
         found = text.find(separator, start)) {
        pieces.push_back(text.substr(start, found - start));
        start = found + separator.size();
    }
    // The rest after the last separator is always added, so "a|" gives "a" and "", and empty text
    // gives one empty piece.
    pieces.push_back(text.substr(start));
    return pieces;
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
    return joinPieces(pieces, separator);
}

std::string join(const std::vector<std::string_view>& pieces, std::string_view separator) {
    return joinPieces(pieces, separator);
}

std::string lowercased(std::string_view text) {
    auto utf16 = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    utf16.toLower(icu::Locale::getRoot());
    std::string lower;
    utf16.toUTF8String(lower);
    return lower;
}

std::string wellFormed(std::string text) {
    // Valid input comes back unchanged with no copy beyond the move; only invalid input is
    // converted.
    if (utf8::isValid(text)) return text;
    return unicode::toUtf8(unicode::toUtf16(text));
}

}  // namespace kavri::notesText
