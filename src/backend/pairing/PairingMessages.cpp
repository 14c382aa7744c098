/*
 * Converts pairing messages to and from strict JSON objects and length-prefixed frames, and builds
 * the byte strings that both sides hash or sign. On the writing side, toJson dispatches through
 * std::visit to a messageJson overload, which checks the values and throws invalidCredential on a
 * bad one. encode formats the result, and frame adds a 4-byte big-endian length. On the reading
 * side, announcedBytes checks a frame prefix and decode checks the payload size, parses strictly
 * and passes the object to fromJson. fromJson checks the version and chooses a reader by
 * frameType; each reader requires its exact key set and checks every value.
 */
#include "backend/pairing/PairingMessages.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/host/CompanionValidation.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/CompanionPrivateBetaWireProtocol.hpp"
#include "backend/protocol/OperationWireReading.hpp"
#include "backend/protocol/PrivateBetaCanonicalWriter.hpp"
#include "platform/crypto/CryptoError.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/text/Base64.hpp"

namespace kavri {

namespace {

using namespace wirerecord;

// The DER SubjectPublicKeyInfo of an uncompressed P-256 key opens with these 26 bytes
// (id-ecPublicKey, prime256v1, a BIT STRING of 66 bytes); the key's 65 bytes follow.
constexpr std::array<std::uint8_t, 26> p256SubjectPublicKeyInfoPrefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

// Reinterprets the bytes as characters for Sha256::hexDigest, which returns the lower-case hex
// digest.
std::string sha256Hex(std::span<const std::uint8_t> bytes) {
    return Sha256::hexDigest(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A session identifier is exactly 32 lower-case hexadecimal digits; any other length or an
// upper-case digit fails.
bool isSessionID(std::string_view text) {
    return CompanionValidation::isLowerHex(text, 32);
}

// Rejects an empty name, a name over 128 bytes, and any byte below 0x20 or equal to 0x7f. Bytes of
// 0x80 and above pass, so multi-byte UTF-8 names such as accented ones are accepted. For example,
// "Test phone" passes and "a\tb" fails on the tab.
bool isPhoneName(std::string_view name) {
    return !name.empty() && name.size() <= MobilePairingHello::maximumNameBytes &&
           std::none_of(name.begin(), name.end(), [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               return byte < 0x20 || byte == 0x7f;
           });
}

// Only ASCII letters are allowed, which fits case names such as "invalidOwnerOnlyState";
// "window_closed" would fail on the underscore.
bool isReason(std::string_view reason) {
    return !reason.empty() && reason.size() <= DesktopPairingRefused::maximumReasonBytes &&
           std::all_of(reason.begin(), reason.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// Write-side checks throw invalidCredential, while read-side checks go through require and refuse.
void requireForWriting(bool condition) {
    if (!condition) throw CompanionBackendError::invalidCredential();
}

// The base64 must decode to exactly x963Bytes. fromX963 then checks that the bytes are a point on
// P-256, and a CryptoError becomes a read refusal instead of escaping.
P256PublicKeyX963 requireKey(const Json& object, std::string_view key) {
    const auto bytes =
        requireBase64(object, key, P256PublicKey::x963Bytes, P256PublicKey::x963Bytes);
    try {
        return P256PublicKey::fromX963(bytes).x963();
    } catch (const CryptoError&) {
        refuse();
    }
}

// The constructor rejects duplicate keys with invalidCredential. Here that error is turned into
// the same read refusal as any other bad value, so decoding reports a single kind of error.
PairingPublicKeys readKeys(const Json& object) {
    const auto identity = requireKey(object, "identityKey");
    const auto recordSigning = requireKey(object, "recordSigningKey");
    const auto tls = requireKey(object, "tlsKey");
    const auto agreement = requireKey(object, "keyAgreementKey");
    try {
        return PairingPublicKeys(identity, recordSigning, tls, agreement);
    } catch (const CompanionBackendError&) {
        refuse();
    }
}

// These JSON key names must match those in the key sets below and in readKeys, or written messages
// would no longer read back.
void writeKeys(Json& object, const PairingPublicKeys& keys) {
    object["identityKey"] = base64Encode(keys.identity);
    object["recordSigningKey"] = base64Encode(keys.recordSigning);
    object["tlsKey"] = base64Encode(keys.tlsAuthentication);
    object["keyAgreementKey"] = base64Encode(keys.keyAgreement);
}

// Every message begins with the pairing version and its own frameType, which is what fromJson
// checks first.
Json opening(std::string_view frameType) {
    Json object = Json::object();
    object["version"] = std::string(CompanionPrivateBetaWireProtocol::pairingVersion);
    object["frameType"] = std::string(frameType);
    return object;
}

Json messageJson(const DesktopPairingHello& hello) {
    requireForWriting(isSessionID(hello.sessionID));
    Json object = opening(hello.frameType);
    object["sessionId"] = hello.sessionID;
    writeKeys(object, hello.keys);
    return object;
}

Json messageJson(const MobilePairingHello& hello) {
    requireForWriting(isSessionID(hello.sessionID) && isPhoneName(hello.phoneName));
    Json object = opening(hello.frameType);
    object["sessionId"] = hello.sessionID;
    object["phoneName"] = hello.phoneName;
    writeKeys(object, hello.keys);
    return object;
}

// Enforces the same bounds readConfirmation accepts: a 64-digit lower-case digest and a signature
// of 1 to maximumSignatureBytes bytes.
Json messageJson(const MobilePairingConfirmation& confirmation) {
    requireForWriting(CompanionValidation::isLowerHex(confirmation.transcriptSHA256, 64) &&
                      !confirmation.signature.empty() &&
                      confirmation.signature.size() <=
                          MobilePairingConfirmation::maximumSignatureBytes);
    Json object = opening(confirmation.frameType);
    object["transcriptSha256"] = confirmation.transcriptSHA256;
    object["signature"] = base64Encode(confirmation.signature);
    return object;
}

// The paired message carries nothing beyond version and frameType.
Json messageJson(const DesktopPairingPaired& paired) {
    return opening(paired.frameType);
}

Json messageJson(const DesktopPairingRefused& refused) {
    requireForWriting(isReason(refused.reason));
    Json object = opening(refused.frameType);
    object["reason"] = refused.reason;
    return object;
}

// Each message's complete key set. requireKeys matches the object against it, so a message with a
// missing or extra key does not read.
const KeySet helloKeys = {"version",          "frameType", "sessionId",      "identityKey",
                          "recordSigningKey", "tlsKey",    "keyAgreementKey"};
const KeySet mobileHelloKeys = {"version",     "frameType",        "sessionId", "phoneName",
                                "identityKey", "recordSigningKey", "tlsKey",    "keyAgreementKey"};
const KeySet confirmationKeys = {"version", "frameType", "transcriptSha256", "signature"};
const KeySet pairedKeys = {"version", "frameType"};
const KeySet refusedKeys = {"version", "frameType", "reason"};

// Each reader mirrors the checks of its messageJson overload, so any message this file writes
// reads back as an equal value.
PairingMessage readDesktopHello(const Json& object) {
    requireKeys(object, helloKeys);
    std::string session = requireText(object, "sessionId");
    require(isSessionID(session));
    return DesktopPairingHello{std::move(session), readKeys(object)};
}

PairingMessage readMobileHello(const Json& object) {
    requireKeys(object, mobileHelloKeys);
    std::string session = requireText(object, "sessionId");
    require(isSessionID(session));
    std::string name = requireText(object, "phoneName");
    require(isPhoneName(name));
    return MobilePairingHello{std::move(session), std::move(name), readKeys(object)};
}

PairingMessage readConfirmation(const Json& object) {
    requireKeys(object, confirmationKeys);
    std::string digest = requireText(object, "transcriptSha256");
    requireDigest(digest);
    return MobilePairingConfirmation{
        std::move(digest),
        requireBase64(object, "signature", 1, MobilePairingConfirmation::maximumSignatureBytes)};
}

PairingMessage readPaired(const Json& object) {
    requireKeys(object, pairedKeys);
    return DesktopPairingPaired{};
}

PairingMessage readRefused(const Json& object) {
    requireKeys(object, refusedKeys);
    std::string reason = requireText(object, "reason");
    require(isReason(reason));
    return DesktopPairingRefused{std::move(reason)};
}

// Maps each frameType to its reader. fromJson scans the five entries in order, and a frameType
// that matches none is refused.
struct MessageReader {
    std::string_view frameType;
    PairingMessage (*read)(const Json&);
};

constexpr std::array<MessageReader, 5> readers = {{
    {DesktopPairingHello::frameType, readDesktopHello},
    {MobilePairingHello::frameType, readMobileHello},
    {MobilePairingConfirmation::frameType, readConfirmation},
    {DesktopPairingPaired::frameType, readPaired},
    {DesktopPairingRefused::frameType, readRefused},
}};

// The key order (identity, record-signing, TLS, key agreement) is part of the transcript.
// Reordering it changes every digest, and two sides that order differently never confirm the same
// code.
void addKeys(PrivateBetaCanonicalWriter& writer, const PairingPublicKeys& keys) {
    writer.addBytes(keys.identity);
    writer.addBytes(keys.recordSigning);
    writer.addBytes(keys.tlsAuthentication);
    writer.addBytes(keys.keyAgreement);
}

}  // namespace

std::string pairingKeyID(std::span<const std::uint8_t> x963) {
    return sha256Hex(x963);
}

// Checks only the length (65 bytes) and the leading 0x04 of the uncompressed form, not whether the
// point is on the curve. The fixed 26-byte prefix plus the 65 key bytes make the 91 bytes that are
// hashed.
std::string pairingTLSKeySHA256(std::span<const std::uint8_t> x963) {
    if (x963.size() != P256PublicKey::x963Bytes || x963[0] != 0x04) {
        throw CompanionBackendError::invalidCredential();
    }
    std::vector<std::uint8_t> info(p256SubjectPublicKeyInfoPrefix.begin(),
                                   p256SubjectPublicKeyInfoPrefix.end());
    info.insert(info.end(), x963.begin(), x963.end());
    return sha256Hex(info);
}

// Each key must parse as a P-256 point. The inner loop compares each key with every key before it,
// which makes six comparisons across the four keys; for example, a key-agreement key equal to the
// identity key is caught at i = 3, j = 0.
PairingPublicKeys::PairingPublicKeys(const P256PublicKeyX963& identity,
                                     const P256PublicKeyX963& recordSigning,
                                     const P256PublicKeyX963& tlsAuthentication,
                                     const P256PublicKeyX963& keyAgreement)
    : identity(identity),
      recordSigning(recordSigning),
      tlsAuthentication(tlsAuthentication),
      keyAgreement(keyAgreement) {
    const std::array<const P256PublicKeyX963*, 4> all = {
        &this->identity, &this->recordSigning, &this->tlsAuthentication, &this->keyAgreement};
    for (std::size_t i = 0; i < all.size(); ++i) {
        try {
            P256PublicKey::fromX963(*all[i]);
        } catch (const CryptoError&) {
            throw CompanionBackendError::invalidCredential();
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (*all[i] == *all[j]) throw CompanionBackendError::invalidCredential();
        }
    }
}

// std::visit chooses the messageJson overload for the variant's active type.
Json PairingMessages::toJson(const PairingMessage& message) {
    return std::visit([](const auto& value) { return messageJson(value); }, message);
}

std::string PairingMessages::encode(const PairingMessage& message) {
    return JsonWriter::platformStyle(toJson(message));
}

// Checks that the value is an object, that "version" is the pairing version and that "frameType"
// is text before choosing a reader; keys outside the chosen message's set are then rejected by
// that reader.
PairingMessage PairingMessages::fromJson(const Json& object) {
    require(object.is_object());
    requireConstant(object, "version", CompanionPrivateBetaWireProtocol::pairingVersion);
    const std::string& frameType = requireText(object, "frameType");
    for (const auto& reader : readers) {
        if (reader.frameType == frameType) return reader.read(object);
    }
    refuse();
}

// The size check comes before parsing, so an empty payload or one over 16,384 bytes is rejected as
// invalidMessage without being parsed.
PairingMessage PairingMessages::decode(std::span<const std::uint8_t> payload) {
    if (payload.empty() || payload.size() > maximumMessageBytes) {
        throw PrivateBetaOperationWireError::invalidMessage();
    }
    return fromJson(StrictOperationJSON::decode(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())));
}

// Encodes first and then checks the size, so text over maximumMessageBytes throws
// invalidCredential instead of producing a frame no reader accepts.
std::vector<std::uint8_t> PairingMessages::frame(const PairingMessage& message) {
    const std::string text = encode(message);
    requireForWriting(text.size() <= maximumMessageBytes);
    std::vector<std::uint8_t> bytes(4 + text.size());
    const auto count = static_cast<std::uint32_t>(text.size());
    // i = 0 shifts by 24 and writes the most significant byte first. For example, a 300-byte text
    // gives the prefix 00 00 01 2C.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(count >> (24 - 8 * i));
    std::copy(text.begin(), text.end(), bytes.begin() + 4);
    return bytes;
}

// Reads the prefix as a big-endian number, so 00 00 01 2C gives 300. Zero, or anything over
// 16,384, throws invalidFrame, which lets a reader reject a frame before reading its payload.
std::size_t PairingMessages::announcedBytes(std::span<const std::uint8_t, 4> prefix) {
    std::size_t count = 0;
    for (const auto byte : prefix) count = (count << 8) | byte;
    if (count == 0 || count > maximumMessageBytes) {
        throw PrivateBetaOperationWireError::invalidFrame();
    }
    return count;
}

// The field order is fixed and must match the phone's: the computer's fields first, then the
// phone's, then the client (phone) leaf digest before the server (computer) leaf digest. Swapping
// the two leaf arguments gives a different digest.
std::vector<std::uint8_t> PairingTranscript::canonical(const DesktopPairingHello& desktop,
                                                       const MobilePairingHello& mobile,
                                                       std::string_view clientTLSLeafSHA256,
                                                       std::string_view serverTLSLeafSHA256) {
    PrivateBetaCanonicalWriter writer(CompanionPrivateBetaWireProtocol::pairingCanonicalProfile);
    writer.addString(CompanionPrivateBetaWireProtocol::pairingVersion);
    writer.addString(desktop.sessionID);
    addKeys(writer, desktop.keys);
    writer.addString(mobile.phoneName);
    addKeys(writer, mobile.keys);
    writer.addString(clientTLSLeafSHA256);
    writer.addString(serverTLSLeafSHA256);
    return writer.data();
}

// Uses the confirmation version rather than the pairing version as its first field, so these bytes
// differ from a transcript's. The phone's record-signing key signs these bytes, not the raw
// digest.
std::vector<std::uint8_t> PairingTranscript::confirmationMessage(
    std::string_view transcriptSHA256) {
    PrivateBetaCanonicalWriter writer(CompanionPrivateBetaWireProtocol::pairingCanonicalProfile);
    writer.addString(CompanionPrivateBetaWireProtocol::pairingConfirmationVersion);
    writer.addString(transcriptSHA256);
    return writer.data();
}

}  // namespace kavri
