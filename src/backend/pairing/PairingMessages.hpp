#pragma once
// The pairing exchange between the phone and the computer, carried on the pairing port's TLS
// connection (TLS 1.3, self-signed certificates on both sides, nothing pinned yet):
//
//   1. computer -> phone  "desktop_pairing_hello": the pairing window's identifier as the
//      session identifier and the computer's four public keys.
//   2. phone -> computer  "mobile_pairing_hello": the same session identifier, the phone's name
//      and the phone's four public keys. The phone's TLS key must be the key of the client
//      certificate it presented.
//   3. Both sides build the transcript (PairingTranscript::canonical) and show the confirmation
//      code of its SHA-256.
//   4. phone -> computer  "mobile_pairing_confirmation": the transcript digest and the phone's
//      ECDSA P-256 signature, with its record-signing key, over
//      PairingTranscript::confirmationMessage(digest).
//   5. When the person confirmed the same code on the computer too, computer -> phone
//      "desktop_pairing_paired"; on any refusal "desktop_pairing_refused" with the reason, then
//      the connection closes.
//
// Each message is a JSON object with exactly its keys ("version" is
// "kavri.private-beta-pairing.v1", "frameType" the message's name, public keys as canonical
// standard base64 of the 65-byte uncompressed X9.63 form), written with sorted keys, in a frame
// of a 4-byte big-endian length and 1 to maximumMessageBytes bytes. The four keys of a side are
// its identity key, its record-signing key, its TLS key and its key-agreement key. A key's
// identifier is the SHA-256 of its X9.63 form; a device's key identifier is its identity key's.
// A TLS key digest is the SHA-256 of the key's DER SubjectPublicKeyInfo, the digest the
// operation link pins. Values are immutable; any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/crypto/P256.hpp"
#include "platform/json/Json.hpp"

namespace kavri {

// The lower-case hexadecimal SHA-256 of a key's X9.63 form. Any thread.
std::string pairingKeyID(std::span<const std::uint8_t> x963);
// The lower-case hexadecimal SHA-256 of the DER SubjectPublicKeyInfo of an uncompressed P-256
// key. Throws CompanionBackendError::invalidCredential for a key that is not 65 bytes from 0x04.
std::string pairingTLSKeySHA256(std::span<const std::uint8_t> x963);

// One side's four public keys. Built only from P-256 points in the uncompressed X9.63 form, all
// four different (else CompanionBackendError::invalidCredential).
struct PairingPublicKeys {
    PairingPublicKeys(const P256PublicKeyX963& identity, const P256PublicKeyX963& recordSigning,
                      const P256PublicKeyX963& tlsAuthentication,
                      const P256PublicKeyX963& keyAgreement);

    P256PublicKeyX963 identity;
    P256PublicKeyX963 recordSigning;
    P256PublicKeyX963 tlsAuthentication;
    P256PublicKeyX963 keyAgreement;

    // The identity key's identifier.
    std::string deviceKeyID() const { return pairingKeyID(identity); }
    // The TLS key's digest.
    std::string tlsKeySHA256() const { return pairingTLSKeySHA256(tlsAuthentication); }

    bool operator==(const PairingPublicKeys&) const = default;
};

struct DesktopPairingHello {
    static constexpr std::string_view frameType = "desktop_pairing_hello";
    std::string sessionID;  // the window's identifier: 32 lower-case hexadecimal digits
    PairingPublicKeys keys;
    bool operator==(const DesktopPairingHello&) const = default;
};

struct MobilePairingHello {
    static constexpr std::string_view frameType = "mobile_pairing_hello";
    static constexpr std::size_t maximumNameBytes = 128;
    std::string sessionID;
    std::string phoneName;  // 1 to 128 bytes of UTF-8 without control characters
    PairingPublicKeys keys;
    bool operator==(const MobilePairingHello&) const = default;
};

struct MobilePairingConfirmation {
    static constexpr std::string_view frameType = "mobile_pairing_confirmation";
    static constexpr std::size_t maximumSignatureBytes = 72;  // a DER ECDSA P-256 signature
    std::string transcriptSHA256;
    std::vector<std::uint8_t> signature;
    bool operator==(const MobilePairingConfirmation&) const = default;
};

struct DesktopPairingPaired {
    static constexpr std::string_view frameType = "desktop_pairing_paired";
    bool operator==(const DesktopPairingPaired&) const = default;
};

struct DesktopPairingRefused {
    static constexpr std::string_view frameType = "desktop_pairing_refused";
    static constexpr std::size_t maximumReasonBytes = 64;
    std::string reason;  // the refusal's case name: 1 to 64 ASCII letters
    bool operator==(const DesktopPairingRefused&) const = default;
};

using PairingMessage =
    std::variant<DesktopPairingHello, MobilePairingHello, MobilePairingConfirmation,
                 DesktopPairingPaired, DesktopPairingRefused>;

struct PairingMessages {
    static constexpr std::size_t maximumMessageBytes = 16'384;

    // The message's JSON text with sorted keys. Throws CompanionBackendError::invalidCredential
    // for a value outside its rules (a session that is not 32 digits, a bad name or reason).
    static std::string encode(const PairingMessage& message);
    // The message of a JSON text of 1 to maximumMessageBytes bytes with exactly one message's
    // keys and values. Throws PrivateBetaOperationWireError::invalidMessage for anything else.
    static PairingMessage decode(std::span<const std::uint8_t> payload);
    // The same two steps on a JSON value: the object of a message, and the message of an object
    // (throws as encode and decode do).
    static Json toJson(const PairingMessage& message);
    static PairingMessage fromJson(const Json& object);

    // The frame of a message: its length as 4 big-endian bytes, then its text.
    static std::vector<std::uint8_t> frame(const PairingMessage& message);
    // The payload length a frame's 4-byte prefix announces, when it is 1 to
    // maximumMessageBytes; else PrivateBetaOperationWireError::invalidFrame.
    static std::size_t announcedBytes(std::span<const std::uint8_t, 4> prefix);
};

struct PairingTranscript {
    // The transcript both sides hash: the canonical writer under the pairing profile
    // ("kavri.private-beta-pairing-length-prefix-v1"), then as fields the pairing version
    // ("kavri.private-beta-pairing.v1"), the session identifier, the computer's identity,
    // record-signing, TLS and key-agreement keys, the phone's name and its identity,
    // record-signing, TLS and key-agreement keys, the phone's TLS leaf digest and the computer's
    // TLS leaf digest (each 64 lower-case hexadecimal digits of a certificate's SHA-256).
    static std::vector<std::uint8_t> canonical(const DesktopPairingHello& desktop,
                                               const MobilePairingHello& mobile,
                                               std::string_view clientTLSLeafSHA256,
                                               std::string_view serverTLSLeafSHA256);
    // What the phone signs to confirm: the canonical writer under the pairing profile, then the
    // confirmation version ("kavri.private-beta-pairing-confirmation.v1") and the transcript
    // digest as text.
    static std::vector<std::uint8_t> confirmationMessage(std::string_view transcriptSHA256);
};

}  // namespace kavri
