#pragma once
// The small records and seams that pairing shares: the window, the challenge, the finished
// pairing's authorization, the installation's public identifiers, and the interfaces through
// which the coordinator checks the phone's signature and remembers used transcripts.

#include <chrono>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace kavri {

struct PairingWindow {
    static constexpr std::chrono::seconds lifetime{120};

    std::string opaqueWindowID;  // 32 lower-case hexadecimal digits of 16 random bytes
    std::chrono::system_clock::time_point openedAt;
    std::chrono::system_clock::time_point expiresAt;  // openedAt + lifetime

    bool operator==(const PairingWindow&) const = default;
};

struct PairingChallenge {
    std::string transcriptSHA256;                     // 64 lower-case hexadecimal digits
    std::string shortAuthenticationString;            // the confirmation code, "3FA9C-07E21"
    std::chrono::system_clock::time_point expiresAt;  // the window's: a challenge adds no time

    bool operator==(const PairingChallenge&) const = default;
};

// What a finished pairing hands back. Its text form names none of the digests.
struct PeerAuthorization {
    PeerAuthorization(std::string clientTLSLeafSHA256, std::string serverTLSLeafSHA256,
                      std::string confirmedTranscriptSHA256)
        : clientTLSLeafSHA256(std::move(clientTLSLeafSHA256)),
          serverTLSLeafSHA256(std::move(serverTLSLeafSHA256)),
          confirmedTranscriptSHA256(std::move(confirmedTranscriptSHA256)) {}

    std::string clientTLSLeafSHA256;
    std::string serverTLSLeafSHA256;
    std::string confirmedTranscriptSHA256;

    // "PeerAuthorization(redacted)".
    static std::string_view description() noexcept { return "PeerAuthorization(redacted)"; }
    bool operator==(const PeerAuthorization&) const = default;
};

// The installation's public identifiers for the pairing exchange. Its text form names none.
struct InstallationPublicBundle {
    InstallationPublicBundle(std::string identityKeyID, std::string recordSigningKeyID,
                             std::string tlsAuthenticationKeyID, std::string keyAgreementKeyID,
                             std::string serverTLSLeafSHA256)
        : identityKeyID(std::move(identityKeyID)),
          recordSigningKeyID(std::move(recordSigningKeyID)),
          tlsAuthenticationKeyID(std::move(tlsAuthenticationKeyID)),
          keyAgreementKeyID(std::move(keyAgreementKeyID)),
          serverTLSLeafSHA256(std::move(serverTLSLeafSHA256)) {}

    std::string identityKeyID;
    std::string recordSigningKeyID;
    std::string tlsAuthenticationKeyID;
    std::string keyAgreementKeyID;
    std::string serverTLSLeafSHA256;

    // "InstallationPublicBundle(redacted)".
    static std::string_view description() noexcept { return "InstallationPublicBundle(redacted)"; }
    bool operator==(const InstallationPublicBundle&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const PeerAuthorization& value) {
    return out << value.description();
}
inline std::ostream& operator<<(std::ostream& out, const InstallationPublicBundle& value) {
    return out << value.description();
}

// Checks the phone's confirmation signature over a transcript digest; supplied by the program
// that holds the phone link.
class PairingConfirmationVerifying {
  public:
    virtual ~PairingConfirmationVerifying() = default;
    // signature: as received; transcriptSHA256: 64 lower-case hexadecimal digits. True admits
    // the phone's confirmation. Must not throw.
    virtual bool verify(std::span<const std::uint8_t> signature,
                        std::string_view transcriptSHA256) noexcept = 0;
};

// The memory of every transcript digest that finished a pairing.
class PairingReplayRecording {
  public:
    virtual ~PairingReplayRecording() = default;
    // Whether the digest was recorded; may throw.
    virtual bool contains(std::string_view transcriptSHA256) = 0;
    // Records the digest; may throw (CompanionBackendError::pairingReplay when it was recorded
    // already, so that a transcript finishes once even across programs).
    virtual void insert(std::string_view transcriptSHA256) = 0;
};

}  // namespace kavri
