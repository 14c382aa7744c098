#pragma once
// The pairing protocol's fixed names and versions as the computer states them, and the rule that
// turns a pairing transcript digest into the short code the person compares on both screens.

#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace kavri {

struct CompanionPrivateBetaWireProtocol {
    static constexpr std::string_view pairingVersion = "kavri.private-beta-pairing.v1";
    static constexpr std::string_view pairingCanonicalProfile =
        "kavri.private-beta-pairing-length-prefix-v1";
    static constexpr std::string_view pairingConfirmationVersion =
        "kavri.private-beta-pairing-confirmation.v1";
    static constexpr std::string_view pairingConfirmationProfile = "sha256-first-40-bits-hex-v1";
    static constexpr std::string_view operationVersion = "kavri.private-beta-operation.v1";
    static constexpr std::string_view sealedFrameVersion = "kavri.private-beta-sealed-frame.v1";
    static constexpr std::string_view operationCanonicalProfile =
        "kavri.private-beta-operation-length-prefix-v1";
    static constexpr std::string_view operationalALPN = "kavri-companion/1";
    static constexpr std::string_view applicationAEADProfile = "aes-256-gcm-v1";
    static constexpr std::string_view keyWrapProfile = "p256-hkdf-sha256-aes-256-gcm-v1";

    // The languages an operation request may ask for: "auto", "da-DK" and "en-GB". Built once on
    // first use; any thread.
    static const std::set<std::string, std::less<>>& requestedLocales();

    // The confirmation code of a transcript digest given as 64 lower-case hexadecimal digits:
    // its first ten digits in capitals, split five and five by "-" ("3FA9C-07E21"). Throws
    // CompanionBackendError transcriptMismatch for any other text. Any thread.
    static std::string shortAuthenticationString(std::string_view transcriptSHA256);
};

}  // namespace kavri
