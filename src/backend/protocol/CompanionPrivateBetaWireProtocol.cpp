/*
 * Holds the set of locales a request may ask for, built once, and turns a transcript digest into
 * the ten-character confirmation code shown to the person.
 */
#include "backend/protocol/CompanionPrivateBetaWireProtocol.hpp"

#include "backend/host/CompanionBackendError.hpp"
#include "backend/host/CompanionValidation.hpp"
#include "rules/language/SpokenLanguageRule.hpp"

namespace kavri {

const std::set<std::string, std::less<>>& CompanionPrivateBetaWireProtocol::requestedLocales() {
    static const std::set<std::string, std::less<>> locales = {
        std::string(SpokenLanguageRule::automatic), "da-DK", "en-GB"};
    return locales;
}

std::string CompanionPrivateBetaWireProtocol::shortAuthenticationString(
    std::string_view transcriptSHA256) {
    // Checking the whole 64-digit text first means a digest of the wrong length or case fails as
    // transcriptMismatch, instead of yielding a code from a valid-looking prefix.
    if (!CompanionValidation::isLowerHex(transcriptSHA256, 64))
        throw CompanionBackendError::transcriptMismatch();
    std::string code;
    for (std::size_t i = 0; i < 10; ++i) {
        if (i == 5) code += '-';
        const char digit = transcriptSHA256[i];
        // Only a-f change case and digits pass through, so 3fa9c07e21 becomes 3FA9C-07E21, with
        // the dash placed before the sixth digit.
        code += digit >= 'a' ? static_cast<char>(digit - 'a' + 'A') : digit;
    }
    return code;
}

}  // namespace kavri
