/*
 * Reads, writes and compares the sealed, signed operation result, and builds the message its
 * record signature covers. The constructor checks in order the exact twenty keys, that every value
 * is text, the six fixed words, the base64 members and times, the hex identifiers and digests,
 * then the cross-member rules and the expiry against now; any failure goes through require. json()
 * writes the stored members back with the fixed words, equality compares those objects, and
 * resultRecordSignatureMessage feeds the same members in a fixed order to the canonical writer.
 */
#include "backend/protocol/PrivateBetaEncryptedResult.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "backend/host/CompanionValidation.hpp"
#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/protocol/OperationRecordReading.hpp"
#include "backend/protocol/PrivateBetaCanonicalWriter.hpp"
#include "backend/protocol/PrivateBetaOperationProtocol.hpp"
#include "platform/text/Base64.hpp"

namespace kavri {

using namespace operationrecord;

namespace {

constexpr std::string_view frameType = "result";
constexpr std::string_view senderRole = "desktop_companion";
constexpr std::string_view recipientRole = "mobile";

// The twenty member names a result must have, no more and no fewer; built once on the first call.
const KeySet& resultKeys() {
    static const KeySet keys = {"version",
                                "frameType",
                                "requestId",
                                "manifestSha256",
                                "pairingTranscriptSha256",
                                "senderDeviceKeyId",
                                "recipientDeviceKeyId",
                                "senderRole",
                                "recipientRole",
                                "clientTlsKeySha256",
                                "serverTlsKeySha256",
                                "operationalAlpn",
                                "applicationAeadProfile",
                                "nonce",
                                "aeadAadSha256",
                                "ciphertext",
                                "ciphertextSha256",
                                "recordSignature",
                                "createdAtUtc",
                                "expiresAtUtc"};
    return keys;
}

// The fixed words of every result, in the order they are checked.
const std::vector<std::pair<std::string_view, std::string_view>>& fixedWords() {
    // Each of these members must equal its word exactly, and json() writes the same words back.
    static const std::vector<std::pair<std::string_view, std::string_view>> words = {
        {"version", PrivateBetaOperationProtocol::operationVersion},
        {"frameType", frameType},
        {"senderRole", senderRole},
        {"recipientRole", recipientRole},
        {"operationalAlpn", PrivateBetaOperationProtocol::operationalALPN},
        {"applicationAeadProfile", PrivateBetaOperationProtocol::applicationAEADProfile},
    };
    return words;
}

// Refuses through require when resultBase64 yields nothing, whether for a non-canonical spelling
// or a byte count outside minimum to maximum.
std::vector<std::uint8_t> requireBase64(const Json& object, std::string_view key,
                                        std::size_t minimum, std::size_t maximum) {
    auto bytes = resultBase64(member(object, key), minimum, maximum);
    require(bytes.has_value());
    return std::move(*bytes);
}

UtcMilliseconds requireTime(const Json& object, std::string_view key) {
    // Refuses text that PrivateBetaOperationUTC::date cannot read, such as a time without
    // milliseconds or with a lower-case zone letter, as the tests show.
    const auto time = PrivateBetaOperationUTC::date(requireText(object, key));
    require(time.has_value());
    return *time;
}

}  // namespace

PrivateBetaEncryptedResult::PrivateBetaEncryptedResult(const Json& json,
                                                       std::chrono::system_clock::time_point now) {
    require(hasExactKeys(json, resultKeys()));
    // Settling here that every value is text means the later reads meet only strings.
    require(
        std::all_of(json.begin(), json.end(), [](const Json& value) { return value.is_string(); }));
    for (const auto& [key, word] : fixedWords()) require(requireText(json, key) == word);

    // Minimum and maximum are both the nonce size, so the copy into the fixed-size array below
    // neither overruns nor leaves bytes unset.
    const auto nonce = requireBase64(json, "nonce", PrivateBetaOperationCrypto::nonceBytes,
                                     PrivateBetaOperationCrypto::nonceBytes);
    std::copy(nonce.begin(), nonce.end(), nonce_.begin());
    ciphertext_ = requireBase64(json, "ciphertext", minimumCiphertextBytes, maximumCiphertextBytes);
    recordSignature_ =
        requireBase64(json, "recordSignature", minimumSignatureBytes, maximumSignatureBytes);
    createdAt_ = requireTime(json, "createdAtUtc");
    expiresAt_ = requireTime(json, "expiresAtUtc");

    requestID_ = requireText(json, "requestId");
    // Exactly 32 lower-case hex characters; a single capital letter is refused.
    require(CompanionValidation::isLowerHex(requestID_, 32));
    // Each pair routes a member to its field; the two device key identifiers are held to the same
    // digest form as the real digests.
    const std::pair<std::string*, std::string_view> digests[] = {
        {&manifestSHA256_, "manifestSha256"},
        {&pairingTranscriptSHA256_, "pairingTranscriptSha256"},
        {&senderDeviceKeyID_, "senderDeviceKeyId"},
        {&recipientDeviceKeyID_, "recipientDeviceKeyId"},
        {&clientTLSKeySHA256_, "clientTlsKeySha256"},
        {&serverTLSKeySHA256_, "serverTlsKeySha256"},
        {&aadSHA256_, "aeadAadSha256"},
        {&ciphertextSHA256_, "ciphertextSha256"},
    };
    for (const auto& [field, key] : digests) {
        *field = requireText(json, key);
        require(isDigest(*field));
    }

    // The two device keys must differ, and so must the two TLS key digests.
    require(senderDeviceKeyID_ != recipientDeviceKeyID_);
    require(clientTLSKeySHA256_ != serverTLSKeySHA256_);
    // The ciphertext enters the signature message only through its length and this digest, so the
    // digest is tied to the bytes here.
    require(sha256Hex(ciphertext_) == ciphertextSHA256_);
    const auto lifetime = (expiresAt_ - createdAt_).count();
    // Example: created 11:00 and expiring 20:00 gives 32,400,000 ms, exactly the upper bound, and
    // is accepted; creation one millisecond earlier gives 32,400,001 and is refused, as is any
    // lifetime of zero or less.
    require(lifetime > 0 && lifetime <= maximumLifetimeMilliseconds);
    // Now is cut to whole milliseconds and must be strictly before the expiry; the creation time
    // is not compared with now here.
    require(PrivateBetaOperationUTC::canonical(now) < expiresAt_);
}

// Writes the stored digests as read, including ciphertextSha256, which the constructor proved
// equal to the hash of the bytes.
Json PrivateBetaEncryptedResult::json() const {
    Json object = Json::object();
    object["version"] = PrivateBetaOperationProtocol::operationVersion;
    object["frameType"] = frameType;
    object["requestId"] = requestID_;
    object["manifestSha256"] = manifestSHA256_;
    object["pairingTranscriptSha256"] = pairingTranscriptSHA256_;
    object["senderDeviceKeyId"] = senderDeviceKeyID_;
    object["recipientDeviceKeyId"] = recipientDeviceKeyID_;
    object["senderRole"] = senderRole;
    object["recipientRole"] = recipientRole;
    object["clientTlsKeySha256"] = clientTLSKeySHA256_;
    object["serverTlsKeySha256"] = serverTLSKeySHA256_;
    object["operationalAlpn"] = PrivateBetaOperationProtocol::operationalALPN;
    object["applicationAeadProfile"] = PrivateBetaOperationProtocol::applicationAEADProfile;
    object["nonce"] = base64Encode(nonce_);
    object["aeadAadSha256"] = aadSHA256_;
    object["ciphertext"] = base64Encode(ciphertext_);
    object["ciphertextSha256"] = ciphertextSHA256_;
    object["recordSignature"] = base64Encode(recordSignature_);
    object["createdAtUtc"] = PrivateBetaOperationUTC::string(createdAt_);
    object["expiresAtUtc"] = PrivateBetaOperationUTC::string(expiresAt_);
    return object;
}

bool PrivateBetaEncryptedResult::operator==(const PrivateBetaEncryptedResult& other) const {
    // Compares the written objects, so two results are equal exactly when every member writes the
    // same text.
    return OperationJSONEquality::same(json(), other.json());
}

std::vector<std::uint8_t> PrivateBetaOperationCrypto::resultRecordSignatureMessage(
    const PrivateBetaEncryptedResult& result) {
    // The field order below defines the message; reordering or adding a field changes the message
    // and breaks verification of signatures made over it.
    PrivateBetaCanonicalWriter writer(PrivateBetaOperationProtocol::canonicalProfile);
    for (const std::string_view field :
         {resultSignatureDomain, PrivateBetaOperationProtocol::operationVersion, frameType,
          std::string_view(result.requestID()), std::string_view(result.manifestSHA256()),
          std::string_view(result.pairingTranscriptSHA256()),
          std::string_view(result.senderDeviceKeyID()),
          std::string_view(result.recipientDeviceKeyID()), senderRole, recipientRole,
          std::string_view(result.clientTLSKeySHA256()),
          std::string_view(result.serverTLSKeySHA256()),
          PrivateBetaOperationProtocol::operationalALPN,
          PrivateBetaOperationProtocol::applicationAEADProfile}) {
        writer.addString(field);
    }
    // The nonce enters as its base64 text and the ciphertext only as its length and digest; the
    // record signature itself is left out, since it is the signature over this message.
    writer.addString(base64Encode(result.nonce()));
    writer.addString(result.aadSHA256());
    writer.addUInt64(result.ciphertext().size());
    writer.addString(result.ciphertextSHA256());
    writer.addString(PrivateBetaOperationProtocol::signatureProfile);
    writer.addString(PrivateBetaOperationUTC::string(result.createdAt()));
    writer.addString(PrivateBetaOperationUTC::string(result.expiresAt()));
    return writer.data();
}

}  // namespace kavri
