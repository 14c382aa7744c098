/*
 * Gives the NFC form of UTF-8 text through ICU's shared NFC normalizer. Text already in NFC comes
 * back as an unchanged copy; anything else is converted through UTF-16, normalized and converted
 * back.
 */
#include "platform/text/UnicodeNormalization.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <stdexcept>

namespace kavri::unicode {

std::string nfc(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
        throw std::length_error("a text is too long to normalize");
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        throw std::runtime_error("the Unicode normalization data is not available");
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The quick check spares the normalize and the second conversion for text already in NFC.
    if (normalizer->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
    // A failed check leaves status failed, and ICU calls do nothing on a failed status, so it is
    // reset before the full normalize decides.
    status = U_ZERO_ERROR;
    const icu::UnicodeString normalized = normalizer->normalize(source, status);
    if (U_FAILURE(status)) throw std::runtime_error("a text could not be normalized");
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

}  // namespace kavri::unicode
