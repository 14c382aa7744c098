#pragma once
// What the computer knows of the paired phone when an operation arrives: the pairing session and
// transcript, both device keys, the phone's two public keys, both TLS key digests and an expiry.
// Stored as "trust.sealed" in the operation's folder; it admits the operation's request before
// the request key is unwrapped. An immutable value; any thread.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/P256.hpp"
#include "platform/json/Json.hpp"
#include "platform/time/UtcMilliseconds.hpp"

namespace kavri {

class PrivateBetaOperationRequest;

class PrivateBetaOperationalTrust {
  public:
    static constexpr std::string_view version = "kavri.private-beta-operation-trust.v1";

    // Checks every field: a 32-digit session, 64-digit lower-case hexadecimal digests and device
    // keys, distinct device keys and distinct TLS digests, and two public keys that are P-256
    // points in the uncompressed X9.63 form (65 bytes from 0x04; the compressed form is refused).
    // The expiry is kept cut to whole milliseconds and is not compared with the clock. Throws
    // PrivateBetaOperationError::invalidValue.
    PrivateBetaOperationalTrust(std::string sessionID, std::string transcriptSHA256,
                                std::string mobileDeviceKeyID, std::string desktopDeviceKeyID,
                                std::span<const std::uint8_t> mobileRecordSigningPublicKey,
                                std::span<const std::uint8_t> mobileKeyAgreementPublicKey,
                                std::string mobileTLSKeySHA256, std::string desktopTLSKeySHA256,
                                UtcMilliseconds expiresAt);
    // The same with an expiry of any precision, cut to whole milliseconds first.
    PrivateBetaOperationalTrust(std::string sessionID, std::string transcriptSHA256,
                                std::string mobileDeviceKeyID, std::string desktopDeviceKeyID,
                                std::span<const std::uint8_t> mobileRecordSigningPublicKey,
                                std::span<const std::uint8_t> mobileKeyAgreementPublicKey,
                                std::string mobileTLSKeySHA256, std::string desktopTLSKeySHA256,
                                std::chrono::system_clock::time_point expiresAt);

    // Reads the trust's object of exactly ten text members, its keys in canonical standard
    // base64, and refuses it once now (cut to whole milliseconds) has reached its expiry. Throws
    // PrivateBetaOperationError::invalidValue.
    PrivateBetaOperationalTrust(const Json& json, std::chrono::system_clock::time_point now);

    // The object of ten members; reads back to an equal trust before the expiry.
    Json json() const;

    // Admits a request of this pairing: the same transcript, the phone as sender and this
    // computer as recipient, the same TLS digests, a request expiry not after the trust's and
    // not yet reached at now (cut to whole milliseconds). The session is not compared. Throws
    // PrivateBetaOperationError::invalidValue when any of these fails.
    void admit(const PrivateBetaOperationRequest& request,
               std::chrono::system_clock::time_point now) const;

    const std::string& sessionID() const noexcept { return sessionID_; }
    const std::string& transcriptSHA256() const noexcept { return transcriptSHA256_; }
    const std::string& mobileDeviceKeyID() const noexcept { return mobileDeviceKeyID_; }
    const std::string& desktopDeviceKeyID() const noexcept { return desktopDeviceKeyID_; }
    const P256PublicKeyX963& mobileRecordSigningPublicKey() const noexcept {
        return mobileRecordSigningPublicKey_;
    }
    const P256PublicKeyX963& mobileKeyAgreementPublicKey() const noexcept {
        return mobileKeyAgreementPublicKey_;
    }
    const std::string& mobileTLSKeySHA256() const noexcept { return mobileTLSKeySHA256_; }
    const std::string& desktopTLSKeySHA256() const noexcept { return desktopTLSKeySHA256_; }
    UtcMilliseconds expiresAt() const noexcept { return expiresAt_; }

    bool operator==(const PrivateBetaOperationalTrust&) const = default;

  private:
    std::string sessionID_;
    std::string transcriptSHA256_;
    std::string mobileDeviceKeyID_;
    std::string desktopDeviceKeyID_;
    P256PublicKeyX963 mobileRecordSigningPublicKey_{};
    P256PublicKeyX963 mobileKeyAgreementPublicKey_{};
    std::string mobileTLSKeySHA256_;
    std::string desktopTLSKeySHA256_;
    UtcMilliseconds expiresAt_;
};

}  // namespace kavri
