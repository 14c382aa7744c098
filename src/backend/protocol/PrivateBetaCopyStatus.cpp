/*
 * Holds one copy-status payload and keeps it valid: both constructors end in check(), so no
 * instance exists with ids, counters or the sealed name out of range. The JSON reader picks its
 * exact key set by whether any name member was sent and reads the values with the wire helpers.
 * json() writes the same members back, adding the name pair only when it is present.
 */
#include "backend/protocol/PrivateBetaCopyStatus.hpp"

#include <nlohmann/json.hpp>

#include "backend/protocol/OperationWireReading.hpp"
#include "backend/protocol/PrivateBetaOperationCrypto.hpp"
#include "platform/text/Base64.hpp"

namespace kavri {

using namespace wirerecord;

namespace {

// A sealed name must carry its tag plus at least one byte, so an empty name is refused; with the
// 16-byte tag this is 17.
constexpr std::size_t minimumSealedNameBytes = PrivateBetaOperationCrypto::tagBytes + 1;
// The largest sealed form is the 320-byte name plus the tag, which is 336.
constexpr std::size_t maximumSealedNameBytes =
    PrivateBetaCopyStatus::maximumNameBytes + PrivateBetaOperationCrypto::tagBytes;

}  // namespace

PrivateBetaCopyStatus::PrivateBetaCopyStatus(
    std::string requestID, std::string recordingID, std::int64_t sequence, std::int64_t queuedAfter,
    std::optional<std::vector<std::uint8_t>> nameNonce,
    std::optional<std::vector<std::uint8_t>> nameCiphertext)
    : requestID_(std::move(requestID)),
      recordingID_(std::move(recordingID)),
      sequence_(sequence),
      queuedAfter_(queuedAfter),
      nameNonce_(std::move(nameNonce)),
      nameCiphertext_(std::move(nameCiphertext)) {
    check();
}

// The id format, the ranges and the pairing are checked in that order. The nonce kind and the
// ciphertext size are checked only when the name is present.
void PrivateBetaCopyStatus::check() const {
    requireRequestID(requestID_);
    requireRequestID(recordingID_);
    require(sequence_ >= 0 && sequence_ < maximumSequence);
    require(queuedAfter_ >= 0 && queuedAfter_ <= maximumQueuedAfter);
    // The nonce and the ciphertext must come together; either one alone is refused.
    require(nameNonce_.has_value() == nameCiphertext_.has_value());
    if (!nameNonce_) return;
    require(PrivateBetaOperationCrypto::isCopyNameNonce(*nameNonce_));
    require(nameCiphertext_->size() >= minimumSealedNameBytes &&
            nameCiphertext_->size() <= maximumSealedNameBytes);
}

PrivateBetaCopyStatus::PrivateBetaCopyStatus(const Json& json) {
    static const KeySet plainKeys = {"requestId", "recordingId", "sequence", "queuedAfter"};
    static const KeySet namedKeys = {"requestId",   "recordingId", "sequence",
                                     "queuedAfter", "nameNonce",   "nameCiphertext"};
    // The presence of either name member selects the six-key set, so a payload with only one of
    // them fails the exact-key check instead of silently dropping the name.
    const bool nameSent =
        json.is_object() && (json.contains("nameNonce") || json.contains("nameCiphertext"));
    requireKeys(json, nameSent ? namedKeys : plainKeys);
    requestID_ = requireText(json, "requestId");
    recordingID_ = requireText(json, "recordingId");
    sequence_ = requireInteger(json, "sequence");
    queuedAfter_ = requireInteger(json, "queuedAfter");
    if (nameSent) {
        // The nonce must decode to exactly nonceBytes bytes. Its kind is checked later, in
        // check().
        nameNonce_ = requireBase64(json, "nameNonce", PrivateBetaOperationCrypto::nonceBytes,
                                   PrivateBetaOperationCrypto::nonceBytes);
        nameCiphertext_ =
            requireBase64(json, "nameCiphertext", minimumSealedNameBytes, maximumSealedNameBytes);
    }
    // The reading helpers check types and encoded sizes. This call then applies the same ranges,
    // nonce-kind check and pairing rule as the other constructor.
    check();
}

Json PrivateBetaCopyStatus::json() const {
    Json object = Json::object();
    object["requestId"] = requestID_;
    object["recordingId"] = recordingID_;
    object["sequence"] = sequence_;
    object["queuedAfter"] = queuedAfter_;
    // Both members are tested, but check() guarantees they are present together.
    if (nameNonce_ && nameCiphertext_) {
        object["nameNonce"] = base64Encode(*nameNonce_);
        object["nameCiphertext"] = base64Encode(*nameCiphertext_);
    }
    return object;
}

}  // namespace kavri
