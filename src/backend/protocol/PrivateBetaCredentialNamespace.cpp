/*
 * Builds the versioned byte tags of stored operation keys and, from that same builder, the
 * matching secret-store item names as text, so a key's tag and its item name always agree.
 */
#include "backend/protocol/PrivateBetaCredentialNamespace.hpp"

#include <string>

namespace kavri {

std::vector<std::uint8_t> PrivateBetaCredentialNamespace::keyApplicationTag(
    std::string_view purpose) {
    std::string tag = "dk.ulvmarkhaven.kavri.companion.";
    // The purpose is appended unchecked, so an empty purpose yields two dots before the version
    // suffix.
    tag += purpose;
    tag += ".v1";
    return {tag.begin(), tag.end()};
}

namespace {
std::string textOf(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}
}  // namespace

std::string PrivateBetaCredentialNamespace::keyAgreementItem() {
    return textOf(keyApplicationTag(keyAgreementPurpose));
}

std::string PrivateBetaCredentialNamespace::recordSigningItem() {
    return textOf(keyApplicationTag(recordSigningPurpose));
}

}  // namespace kavri
