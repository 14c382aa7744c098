#pragma once
// Names under which the operation credentials are kept.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavri {

struct PrivateBetaCredentialNamespace {
    static constexpr std::string_view installationSentinelFileName = "installation-v2.sentinel";
    // The application tag of a stored key of the purpose: the UTF-8 bytes of
    // "dk.ulvmarkhaven.kavri.companion." then the purpose, then ".v1". Any thread.
    static std::vector<std::uint8_t> keyApplicationTag(std::string_view purpose);

    // The purposes of the computer's two operation keys.
    static constexpr std::string_view keyAgreementPurpose = "operation-key-agreement";
    static constexpr std::string_view recordSigningPurpose = "operation-record-signing";
    // The secret-store item names of those keys: their application tags as text. Any thread.
    static std::string keyAgreementItem();
    static std::string recordSigningItem();
};

}  // namespace kavri
