#pragma once
// What a finished pairing leaves: the pairing session and transcript, the phone's name and four
// public keys, and the computer's device key identifier and TLS key digest at the time. The
// operation link pins the phone's TLS key digest; each operation's trust is built from it.
// Kept as JSON with sorted keys and exactly its members. An immutable value; any thread.

#include <string>
#include <string_view>

#include "backend/pairing/PairingMessages.hpp"
#include "platform/json/Json.hpp"

namespace kavri {

class PairedPhone {
  public:
    static constexpr std::string_view version = "kavri.paired-phone.v1";

    // Checks a 32-digit session, 64-digit lower-case digests, a phone name as the pairing hello
    // admits it, and that the phone's device key and TLS key digest differ from the computer's.
    // Throws CompanionBackendError::invalidCredential.
    PairedPhone(std::string sessionID, std::string transcriptSHA256, std::string phoneName,
                PairingPublicKeys phoneKeys, std::string desktopDeviceKeyID,
                std::string desktopTLSKeySHA256);

    // Reads the JSON written by json(). Throws PrivateBetaOperationWireError::invalidMessage.
    static PairedPhone fromJSON(std::string_view text);
    // Compact JSON with sorted keys.
    std::string json() const;

    const std::string& sessionID() const noexcept { return sessionID_; }
    const std::string& transcriptSHA256() const noexcept { return transcriptSHA256_; }
    const std::string& phoneName() const noexcept { return phoneName_; }
    const PairingPublicKeys& phoneKeys() const noexcept { return phoneKeys_; }
    std::string mobileDeviceKeyID() const { return phoneKeys_.deviceKeyID(); }
    std::string mobileTLSKeySHA256() const { return phoneKeys_.tlsKeySHA256(); }
    const std::string& desktopDeviceKeyID() const noexcept { return desktopDeviceKeyID_; }
    const std::string& desktopTLSKeySHA256() const noexcept { return desktopTLSKeySHA256_; }

    bool operator==(const PairedPhone&) const = default;

  private:
    std::string sessionID_;
    std::string transcriptSHA256_;
    std::string phoneName_;
    PairingPublicKeys phoneKeys_;
    std::string desktopDeviceKeyID_;
    std::string desktopTLSKeySHA256_;
};

}  // namespace kavri
