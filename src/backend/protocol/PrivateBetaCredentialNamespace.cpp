#include "backend/protocol/PrivateBetaCredentialNamespace.hpp"

namespace kavri {

std::vector<std::uint8_t> PrivateBetaCredentialNamespace::keyApplicationTag(std::string_view purpose) {
    constexpr std::string_view prefix = "dk.ulvmarkhaven.kavri.companion.";
    constexpr std::string_view suffix = ".v1";
    std::vector<std::uint8_t> tag;
    tag.reserve(prefix.size() + purpose.size() + suffix.size());
    tag.insert(tag.end(), prefix.begin(), prefix.end());
    tag.insert(tag.end(), purpose.begin(), purpose.end());
    tag.insert(tag.end(), suffix.begin(), suffix.end());
    return tag;
}

}  // namespace kavri
