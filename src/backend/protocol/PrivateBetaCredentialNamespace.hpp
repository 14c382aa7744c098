#pragma once
// Names under which the operation credentials are kept.

#include <cstdint>
#include <string_view>
#include <vector>

namespace kavri {

struct PrivateBetaCredentialNamespace {
    static constexpr std::string_view installationSentinelFileName = "installation-v2.sentinel";
    // The application tag of a stored key of the purpose: the UTF-8 bytes of
    // "dk.ulvmarkhaven.kavri.companion." then the purpose, then ".v1". Any thread.
    static std::vector<std::uint8_t> keyApplicationTag(std::string_view purpose);
};

}  // namespace kavri
