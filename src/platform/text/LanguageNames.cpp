#include "platform/text/LanguageNames.hpp"

#include <unicode/uloc.h>

#include <algorithm>
#include <array>

#include "platform/text/UnicodeCounts.hpp"

namespace kavri {

namespace {

// ICU takes locale identifiers as C strings of ASCII; anything else cannot be a language code,
// and a NUL inside would silently shorten the code.
bool isPrintableAscii(std::string_view code) {
    return std::all_of(code.begin(), code.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

bool hasLanguageSubtag(const std::string& code) {
    std::array<char, ULOC_LANG_CAPACITY> language{};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = uloc_getLanguage(code.c_str(), language.data(),
                                            static_cast<int32_t>(language.size()), &status);
    return U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING && length > 0;
}

}  // namespace

std::optional<std::string> LanguageNames::english(std::string_view code) {
    if (code.empty() || code.size() >= ULOC_FULLNAME_CAPACITY || !isPrintableAscii(code)) {
        return std::nullopt;
    }
    const std::string identifier(code);
    if (!hasLanguageSubtag(identifier)) return std::nullopt;
    std::array<UChar, 256> name{};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = uloc_getDisplayLanguage(identifier.c_str(), "en", name.data(),
                                                   static_cast<int32_t>(name.size()), &status);
    // ICU answers the code itself with a warning when its data has no name for it.
    if (U_FAILURE(status) || status == U_USING_DEFAULT_WARNING ||
        status == U_STRING_NOT_TERMINATED_WARNING || length <= 0) {
        return std::nullopt;
    }
    return unicode::toUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(name.data()),
                                               static_cast<std::size_t>(length)));
}

}  // namespace kavri
