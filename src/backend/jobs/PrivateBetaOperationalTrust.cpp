/*
 * Holds what a computer knows of a paired phone, checks it, reads it from a JSON object, writes it
 * back, and admits operation requests against it. Both field-based constructors end in the first
 * one, which enforces every shape rule through require and refuse. The JSON constructor first
 * checks only what belongs to the object itself (exact members, all text, version, base64 and
 * expiry text, expiry against now) and then hands the values to that constructor. json() writes
 * the same ten members back, and admit compares a request's pairing fields and expiry with the
 * stored ones.
 */
#include "backend/jobs/PrivateBetaOperationalTrust.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "backend/host/CompanionValidation.hpp"
#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/OperationRecordReading.hpp"
#include "backend/protocol/PrivateBetaOperationRequest.hpp"
#include "platform/crypto/CryptoError.hpp"
#include "platform/text/Base64.hpp"

namespace kavri {

using namespace operationrecord;

namespace {

// The ten member names are built once on first use, and hasExactKeys compares the object against
// them, so one extra or one missing member is refused.
const KeySet& trustKeys() {
    static const KeySet keys = {"version",
                                "sessionId",
                                "transcriptSha256",
                                "mobileDeviceKeyId",
                                "desktopDeviceKeyId",
                                "mobileRecordSigningPublicKey",
                                "mobileKeyAgreementPublicKey",
                                "mobileTlsKeySha256",
                                "desktopTlsKeySha256",
                                "expiresAtUtc"};
    return keys;
}

// The key as an X9.63 point on P-256, or a refusal of the record (not the cryptography's own).
P256PublicKeyX963 requirePublicKey(std::span<const std::uint8_t> bytes) {
    try {
        // The bytes are parsed as a P-256 point and then serialised again, so the stored field
        // holds the form x963() gives, not the caller's bytes.
        return P256PublicKey::fromX963(bytes).x963();
    } catch (const CryptoError&) {
        // Only CryptoError becomes a refusal here; any other exception from parsing passes through
        // unchanged.
        refuse();
    }
}

std::vector<std::uint8_t> requireKeyBytes(const Json& object, std::string_view key) {
    // The size bounds (0 up to StrictOperationJSON::maximumBytes) only cap the decoded length, and
    // requirePublicKey checks the exact key shape. Text that is not canonical, such as an unpadded
    // string or one with a line break, gives no value.
    auto bytes = canonicalBase64(member(object, key), 0, StrictOperationJSON::maximumBytes);
    require(bytes.has_value());
    return std::move(*bytes);
}

}  // namespace

PrivateBetaOperationalTrust::PrivateBetaOperationalTrust(
    std::string sessionID, std::string transcriptSHA256, std::string mobileDeviceKeyID,
    std::string desktopDeviceKeyID, std::span<const std::uint8_t> mobileRecordSigningPublicKey,
    std::span<const std::uint8_t> mobileKeyAgreementPublicKey, std::string mobileTLSKeySHA256,
    std::string desktopTLSKeySHA256, UtcMilliseconds expiresAt)
    : sessionID_(std::move(sessionID)),
      transcriptSHA256_(std::move(transcriptSHA256)),
      mobileDeviceKeyID_(std::move(mobileDeviceKeyID)),
      desktopDeviceKeyID_(std::move(desktopDeviceKeyID)),
      mobileTLSKeySHA256_(std::move(mobileTLSKeySHA256)),
      desktopTLSKeySHA256_(std::move(desktopTLSKeySHA256)),
      expiresAt_(expiresAt) {
    // The session is exactly 32 lower-case hexadecimal characters, unlike the 64-character digests
    // checked below.
    require(CompanionValidation::isLowerHex(sessionID_, 32));
    require(isDigest(transcriptSHA256_));
    require(isDigest(mobileDeviceKeyID_) && isDigest(desktopDeviceKeyID_));
    // The phone and the computer must be different devices, so admit's sender and recipient checks
    // cannot both pass for one key.
    require(mobileDeviceKeyID_ != desktopDeviceKeyID_);
    // The key members start as {} from their initialisers and are only set here, after the text
    // checks have passed.
    mobileRecordSigningPublicKey_ = requirePublicKey(mobileRecordSigningPublicKey);
    mobileKeyAgreementPublicKey_ = requirePublicKey(mobileKeyAgreementPublicKey);
    require(isDigest(mobileTLSKeySHA256_) && isDigest(desktopTLSKeySHA256_));
    // Equal client and server digests are refused, so admit cannot accept a request with the two
    // TLS digests swapped.
    require(mobileTLSKeySHA256_ != desktopTLSKeySHA256_);
}

// The expiry is cut to whole milliseconds before the main constructor runs: 14:00:00.000700 is
// stored as 14:00:00.000.
PrivateBetaOperationalTrust::PrivateBetaOperationalTrust(
    std::string sessionID, std::string transcriptSHA256, std::string mobileDeviceKeyID,
    std::string desktopDeviceKeyID, std::span<const std::uint8_t> mobileRecordSigningPublicKey,
    std::span<const std::uint8_t> mobileKeyAgreementPublicKey, std::string mobileTLSKeySHA256,
    std::string desktopTLSKeySHA256, std::chrono::system_clock::time_point expiresAt)
    : PrivateBetaOperationalTrust(std::move(sessionID), std::move(transcriptSHA256),
                                  std::move(mobileDeviceKeyID), std::move(desktopDeviceKeyID),
                                  mobileRecordSigningPublicKey, mobileKeyAgreementPublicKey,
                                  std::move(mobileTLSKeySHA256), std::move(desktopTLSKeySHA256),
                                  PrivateBetaOperationUTC::canonical(expiresAt)) {}

// The lambda runs the JSON-only checks and builds a complete value through the validating
// constructor, which this object is then initialised from. No field is set before all the checks
// pass.
PrivateBetaOperationalTrust::PrivateBetaOperationalTrust(const Json& json,
                                                         std::chrono::system_clock::time_point now)
    : PrivateBetaOperationalTrust([&] {
          require(hasExactKeys(json, trustKeys()));
          // Every value must be a JSON string, so a number such as a sessionId of 7 is refused
          // even where its text would be valid.
          require(std::all_of(json.begin(), json.end(),
                              [](const Json& value) { return value.is_string(); }));
          require(requireText(json, "version") == version);
          const auto signingKey = requireKeyBytes(json, "mobileRecordSigningPublicKey");
          const auto agreementKey = requireKeyBytes(json, "mobileKeyAgreementPublicKey");
          // date gives no value for text not in the exact form, such as an expiry written without
          // milliseconds.
          const auto expiresAt = PrivateBetaOperationUTC::date(requireText(json, "expiresAtUtc"));
          // Expiry must be strictly after now cut to milliseconds. With an expiry of 11:00:00.001,
          // a now of 11:00:00.000999 is accepted, while 11:00:00.001 is refused.
          require(expiresAt.has_value() && PrivateBetaOperationUTC::canonical(now) < *expiresAt);
          // Hex, distinctness and key-point checks happen inside this constructor, after the
          // expiry check.
          return PrivateBetaOperationalTrust(
              requireText(json, "sessionId"), requireText(json, "transcriptSha256"),
              requireText(json, "mobileDeviceKeyId"), requireText(json, "desktopDeviceKeyId"),
              signingKey, agreementKey, requireText(json, "mobileTlsKeySha256"),
              requireText(json, "desktopTlsKeySha256"), *expiresAt);
      }()) {}

Json PrivateBetaOperationalTrust::json() const {
    Json object = Json::object();
    object["version"] = version;
    object["sessionId"] = sessionID_;
    object["transcriptSha256"] = transcriptSHA256_;
    object["mobileDeviceKeyId"] = mobileDeviceKeyID_;
    object["desktopDeviceKeyId"] = desktopDeviceKeyID_;
    // Keys are written as base64 of the stored X9.63 bytes, which the reader's canonical decoding
    // accepts back.
    object["mobileRecordSigningPublicKey"] = base64Encode(mobileRecordSigningPublicKey_);
    object["mobileKeyAgreementPublicKey"] = base64Encode(mobileKeyAgreementPublicKey_);
    object["mobileTlsKeySha256"] = mobileTLSKeySHA256_;
    object["desktopTlsKeySha256"] = desktopTLSKeySHA256_;
    object["expiresAtUtc"] = PrivateBetaOperationUTC::string(expiresAt_);
    return object;
}

void PrivateBetaOperationalTrust::admit(const PrivateBetaOperationRequest& request,
                                        std::chrono::system_clock::time_point now) const {
    // The session ID is not compared; only the transcript ties the request to this pairing.
    require(request.pairingTranscriptSHA256() == transcriptSHA256_);
    require(request.senderDeviceKeyID() == mobileDeviceKeyID_);
    require(request.recipientDeviceKeyID() == desktopDeviceKeyID_);
    require(request.clientTLSKeySHA256() == mobileTLSKeySHA256_);
    require(request.serverTLSKeySHA256() == desktopTLSKeySHA256_);
    // A request may expire exactly when the trust does, but not one millisecond later.
    require(request.expiresAt() <= expiresAt_);
    // Because of the previous check, this also keeps now before the trust's own expiry. A request
    // expiring at 13:00:00.000 is refused at that exact now.
    require(PrivateBetaOperationUTC::canonical(now) < request.expiresAt());
}

}  // namespace kavri
