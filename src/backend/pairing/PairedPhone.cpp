/*
 * Holds one paired phone. The constructor checks each identifier's length and hex form, checks
 * that the phone's keys differ from the desktop's, and checks the phone name through the hello
 * writer. json writes a versioned object that embeds the phone as a MobilePairingHello. fromJSON
 * reads that object back strictly and rebuilds the phone through the constructor, so both paths
 * keep the same rules.
 */
#include "backend/pairing/PairedPhone.hpp"

#include <nlohmann/json.hpp>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/host/CompanionValidation.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/OperationWireReading.hpp"
#include "platform/json/JsonWriter.hpp"

namespace kavri {

namespace {

using namespace wirerecord;

// Input above this size is refused before decoding.
constexpr std::size_t maximumJSONBytes = 4096;

// The exact set of keys that requireKeys accepts.
const KeySet pairedPhoneKeys = {"version", "sessionId",          "transcriptSha256",
                                "phone",   "desktopDeviceKeyId", "desktopTlsKeySha256"};

}  // namespace

PairedPhone::PairedPhone(std::string sessionID, std::string transcriptSHA256, std::string phoneName,
                         PairingPublicKeys phoneKeys, std::string desktopDeviceKeyID,
                         std::string desktopTLSKeySHA256)
    : sessionID_(std::move(sessionID)),
      transcriptSHA256_(std::move(transcriptSHA256)),
      phoneName_(std::move(phoneName)),
      phoneKeys_(std::move(phoneKeys)),
      desktopDeviceKeyID_(std::move(desktopDeviceKeyID)),
      desktopTLSKeySHA256_(std::move(desktopTLSKeySHA256)) {
    // The session identifier must be 32 hex digits and the digests and key identifiers 64; a phone
    // that shares the desktop's device key or TLS key is refused.
    const bool valid = CompanionValidation::isLowerHex(sessionID_, 32) &&
                       CompanionValidation::isLowerHex(transcriptSHA256_, 64) &&
                       CompanionValidation::isLowerHex(desktopDeviceKeyID_, 64) &&
                       CompanionValidation::isLowerHex(desktopTLSKeySHA256_, 64) &&
                       mobileDeviceKeyID() != desktopDeviceKeyID_ &&
                       mobileTLSKeySHA256() != desktopTLSKeySHA256_;
    if (!valid) throw CompanionBackendError::invalidCredential();
    // The name follows the hello's rule; writing the hello checks it.
    PairingMessages::toJson(MobilePairingHello{sessionID_, phoneName_, phoneKeys_});
}

PairedPhone PairedPhone::fromJSON(std::string_view text) {
    require(!text.empty() && text.size() <= maximumJSONBytes);
    const Json object = StrictOperationJSON::decode(text);
    require(object.is_object());
    requireKeys(object, pairedPhoneKeys);
    requireConstant(object, "version", version);
    // The phone member must decode as a mobile hello whose session matches the outer sessionId.
    const PairingMessage message = PairingMessages::fromJson(object.at("phone"));
    const auto* phone = std::get_if<MobilePairingHello>(&message);
    require(phone != nullptr && phone->sessionID == requireText(object, "sessionId"));
    try {
        return PairedPhone(requireText(object, "sessionId"),
                           requireText(object, "transcriptSha256"), phone->phoneName, phone->keys,
                           requireText(object, "desktopDeviceKeyId"),
                           requireText(object, "desktopTlsKeySha256"));
    } catch (const CompanionBackendError&) {
        refuse();
    }
}

std::string PairedPhone::json() const {
    Json object = Json::object();
    object["version"] = std::string(version);
    object["sessionId"] = sessionID_;
    object["transcriptSha256"] = transcriptSHA256_;
    // The phone is stored as its hello message, which fromJSON decodes back into the name and
    // keys.
    object["phone"] =
        PairingMessages::toJson(MobilePairingHello{sessionID_, phoneName_, phoneKeys_});
    object["desktopDeviceKeyId"] = desktopDeviceKeyID_;
    object["desktopTlsKeySha256"] = desktopTLSKeySHA256_;
    return JsonWriter::platformStyle(object);
}

}  // namespace kavri
