/*
 * Tests PrivateBetaOperationImportAcknowledgement against vectors from an independent signer,
 * covering the signed message, the canonical digest, the JSON round trip and ECDSA P-256
 * verification. Fields rebuilds the vector's acknowledgement from separate values, so each case
 * can alter one of them before build() calls the validating constructor. The verification cases
 * expect false, without an exception, for every bad key, bad signature or altered field. The
 * construction and reading cases expect refusal through refusesMessage. The malleable-twin test
 * shows that a signature (r, n - s) verifies under the same message but gives a different
 * canonical digest, and a completion then quotes that digest.
 */
#include "backend/protocol/PrivateBetaOperationImportAcknowledgement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/PrivateBetaOperationCompletion.hpp"
#include "backend/protocol/testing/WireRecordTesting.hpp"
#include "platform/crypto/P256.hpp"
#include "platform/testing/HexBytes.hpp"
#include "platform/testing/TestData.hpp"
#include "platform/text/Base64.hpp"

namespace kavri::privatebetaoperationimportacknowledgementtest {
namespace {

using testing::refusesMessage;
using testing::utcAt;

using testing::hexBytes;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;
using Acknowledgement = PrivateBetaOperationImportAcknowledgement;

// Signed by an independent ECDSA implementation; the acknowledgement runs from 11:30 to 14:00.
const Json& vectors() {
    // Loaded once, on the first call, and shared by every test; later calls return the same parsed
    // object.
    static const Json loaded =
        testing::testDataJson("protocol/import-acknowledgement-vectors.json");
    return loaded;
}

// This is the fixed clock for every test: 11:45 lies inside the acknowledgement's 11:30 to 14:00
// span, so construction and reading pass on time unless a case moves a time.
const Clock::time_point now = utcAt("2025-03-01T11:45:00.000Z");

Json payload() {
    return vectors().at("payload");
}

Bytes signatureOf(const Json& json) {
    // The vector holds the signature as base64 text; the decoded DER bytes are what Fields and the
    // verify cases alter.
    return *base64Decode(json.at("signature").get<std::string>());
}

Bytes phoneKey() {
    // The phone's public key is given in the vector as hexadecimal X9.63 bytes, and verify() takes
    // it as a byte vector.
    return hexBytes(vectors().at("publicKeyX963"));
}

// The vector's acknowledgement with its fields given one by one, so that any can be changed.
struct Fields {
    // Each default reads the vector again through payload(); the file is parsed only once, so a
    // Fields holds copies of those values.
    std::string requestID = payload().at("requestId");
    std::string manifestSHA256 = payload().at("manifestSha256");
    std::string resultCiphertextSHA256 = payload().at("resultCiphertextSha256");
    std::string importingDeviceKeyID = payload().at("importingDeviceKeyId");
    Bytes signature = signatureOf(payload());
    Clock::time_point importedAt = utcAt("2025-03-01T11:30:00.000Z");
    Clock::time_point expiresAt = utcAt("2025-03-01T14:00:00.000Z");
    // Qualified because an unqualified now here would name this member rather than the file's
    // clock.
    Clock::time_point now = privatebetaoperationimportacknowledgementtest::now;

    // Passes every field to the validating constructor, so a change that breaks a rule throws
    // here, before verify is ever reached.
    Acknowledgement build() const {
        return Acknowledgement(requestID, manifestSHA256, resultCiphertextSHA256,
                               importingDeviceKeyID, signature, importedAt, expiresAt, now);
    }
};

// Changes the last hexadecimal digit of an identifier by one.
std::string nextDigit(std::string text) {
    // Keeps the digit hexadecimal and lower case, so the constructor still accepts the identifier:
    // 'f' wraps to '0', '9' jumps to 'a', and anything else steps by one, so ...3 becomes ...4.
    // The result always differs from the input, so the signature no longer covers it.
    text.back() = text.back() == 'f' ? '0' : text.back() == '9' ? 'a' : text.back() + 1;
    return text;
}

TEST(PrivateBetaOperationImportAcknowledgementTest, MatchesTheIndependentSigner) {
    const Acknowledgement acknowledgement(payload(), now);
    const Bytes message = acknowledgement.signatureMessage();
    // Pins the exact length of the signed bytes; adding a field to the message or dropping one
    // changes it.
    EXPECT_EQ(message.size(), 416u);
    EXPECT_EQ(message, hexBytes(vectors().at("signatureMessage")));
    // The canonical form with false gives exactly the bytes that were signed.
    EXPECT_EQ(acknowledgement.canonical(false), message);
    EXPECT_EQ(acknowledgement.canonicalPayloadSHA256(), vectors().at("canonicalPayloadSha256"));
    EXPECT_TRUE(acknowledgement.verify(phoneKey()));
    EXPECT_TRUE(OperationJSONEquality::same(acknowledgement.json(), payload()));
    // Reading the written JSON back must give an equal value, and so must building from Fields, so
    // all three paths agree.
    EXPECT_EQ(Acknowledgement(acknowledgement.json(), now), acknowledgement);
    EXPECT_EQ(Fields().build(), acknowledgement);
}

TEST(PrivateBetaOperationImportAcknowledgementTest, VerifyAnswersFalseWithoutThrowing) {
    const Bytes der = signatureOf(payload());
    const Bytes key = phoneKey();
    Bytes trailing = der;
    // Adds a zero byte after a complete DER encoding; the cases expect this to fail verification
    // rather than be ignored.
    trailing.push_back(0x00);
    Bytes wrongTag = der;
    // The first DER byte is the tag; 0x31 puts the SET tag where the SEQUENCE tag stands, as the
    // case name says.
    wrongTag[0] = 0x31;
    Bytes longerLength = der;
    // The second DER byte is the length, so adding one makes it claim one byte more than follows.
    longerLength[1] += 1;
    // A fresh key pair is made on each run; its public key is well formed but did not make the
    // vector's signature.
    const P256PublicKeyX963 other = P256PrivateKey::generate().publicKey().x963();
    const Bytes otherKey(other.begin(), other.end());

    struct Case {
        const char* name;
        Bytes key;
        std::function<void(Fields&)> change;
    };
    // Cases that test only the key leave the acknowledgement as the vector gave it.
    const auto keep = [](Fields&) {};
    // A well-formed uncompressed X9.63 P-256 key is 65 bytes; the short and trailing-byte cases
    // give 64 and 66 bytes, and the compressed, hybrid and off-curve keys come from the vector.
    const std::vector<Case> cases = {
        {"empty key", {}, keep},
        {"short key", Bytes(key.begin(), key.end() - 1), keep},
        {"key with a trailing byte",
         [&] {
             Bytes k = key;
             k.push_back(0);
             return k;
         }(),
         keep},
        {"compressed key", hexBytes(vectors().at("compressedPublicKey")), keep},
        {"hybrid key", hexBytes(vectors().at("hybridPublicKey")), keep},
        {"key off the curve", hexBytes(vectors().at("offCurvePublicKey")), keep},
        {"another phone's key", otherKey, keep},
        {"raw r and s", key,
         [](Fields& f) { f.signature = hexBytes(vectors().at("signatureRawRS")); }},
        {"a byte after the DER", key, [&](Fields& f) { f.signature = trailing; }},
        {"DER with a set tag", key, [&](Fields& f) { f.signature = wrongTag; }},
        {"DER with a wrong length", key, [&](Fields& f) { f.signature = longerLength; }},
        {"request id changed", key, [](Fields& f) { f.requestID = nextDigit(f.requestID); }},
        {"manifest digest changed", key,
         [](Fields& f) { f.manifestSHA256 = nextDigit(f.manifestSHA256); }},
        {"result digest changed", key,
         [](Fields& f) { f.resultCiphertextSHA256 = nextDigit(f.resultCiphertextSHA256); }},
        {"device key id changed", key,
         [](Fields& f) { f.importingDeviceKeyID = nextDigit(f.importingDeviceKeyID); }},
        {"imported a millisecond later", key, [](Fields& f) { f.importedAt += milliseconds(1); }},
        {"imported a millisecond earlier", key, [](Fields& f) { f.importedAt -= milliseconds(1); }},
        {"expiring a millisecond later", key, [](Fields& f) { f.expiresAt += milliseconds(1); }},
        {"expiring a millisecond earlier", key, [](Fields& f) { f.expiresAt -= milliseconds(1); }},
    };
    // Each case starts from a fresh Fields, so changes never carry over. Altered identifiers and
    // times stay valid for the constructor (one hexadecimal digit, or one millisecond inside the
    // span), so only the signature check can reject them.
    for (const Case& c : cases) {
        Fields fields;
        c.change(fields);
        const Acknowledgement acknowledgement = fields.build();
        // Starts as true so that, if verify throws, the false expectation fails as well as the
        // no-throw one.
        bool verified = true;
        EXPECT_NO_THROW(verified = acknowledgement.verify(c.key)) << c.name;
        EXPECT_FALSE(verified) << c.name;
    }
}

TEST(PrivateBetaOperationImportAcknowledgementTest, MalleableTwinVerifiesUnderItsOwnDigest) {
    const Acknowledgement original(payload(), now);
    Json twinPayload = payload();
    // Replaces only the signature with the vector's twin; every signed field stays as it was.
    twinPayload["signature"] = vectors().at("twinSignature");
    const Acknowledgement twin(twinPayload, now);

    // (r, n - s) verifies as well; nothing normalises it.
    EXPECT_TRUE(twin.verify(phoneKey()));
    // The signed message leaves the signature out, so both acknowledgements share it; the
    // canonical digest covers the signature and so differs.
    EXPECT_EQ(twin.signatureMessage(), original.signatureMessage());
    EXPECT_NE(twin.canonicalPayloadSHA256(), original.canonicalPayloadSHA256());
    EXPECT_EQ(twin.canonicalPayloadSHA256(), vectors().at("twinCanonicalPayloadSha256"));

    // Each completion quotes the digest of the acknowledgement exactly as it arrived.
    const PrivateBetaOperationCompletion completion(twin, now);
    // The completion takes its acknowledgement digest from the twin as received, so the two
    // signatures lead to two different completions.
    EXPECT_EQ(completion.importAcknowledgementSHA256(), vectors().at("twinCanonicalPayloadSha256"));
    EXPECT_EQ(PrivateBetaOperationCompletion(original, now).importAcknowledgementSHA256(),
              vectors().at("canonicalPayloadSha256"));
}

TEST(PrivateBetaOperationImportAcknowledgementTest, ConstructorRefusals) {
    // This is the vector's import time, and the expiry cases count from it.
    const Clock::time_point imported = utcAt("2025-03-01T11:30:00.000Z");
    struct Case {
        const char* name;
        std::function<void(Fields&)> change;
        // Defaults to refusal, so only cases marked true must construct.
        bool accepted = false;
    };
    // At the bounds, signatures of 32 and 16,384 bytes are accepted and 31 and 16,385 are refused,
    // and raw r and s also pass, so construction bounds only the length. Nine hours is 32,400 s:
    // an expiry at 11:30 plus 9 h (20:30) is accepted and one millisecond more is refused. An
    // import time later than now is accepted.
    const std::vector<Case> cases = {
        {"as given", [](Fields&) {}, true},
        {"request id of 33 digits", [](Fields& f) { f.requestID += "0"; }},
        {"manifest digest in capitals", [](Fields& f) { f.manifestSHA256 = std::string(64, 'A'); }},
        {"result digest of 63 digits", [](Fields& f) { f.resultCiphertextSHA256.pop_back(); }},
        {"device key id empty", [](Fields& f) { f.importingDeviceKeyID.clear(); }},
        {"signature of 31 bytes", [](Fields& f) { f.signature = Bytes(31, 1); }},
        {"signature of 32 bytes", [](Fields& f) { f.signature = Bytes(32, 1); }, true},
        {"raw r and s", [](Fields& f) { f.signature = hexBytes(vectors().at("signatureRawRS")); },
         true},
        {"signature of 16,384 bytes", [](Fields& f) { f.signature = Bytes(16384, 1); }, true},
        {"signature of 16,385 bytes", [](Fields& f) { f.signature = Bytes(16385, 1); }},
        {"expiry 32,400 s after import",
         [&](Fields& f) { f.expiresAt = imported + std::chrono::hours(9); }, true},
        {"expiry 32,400.001 s after import",
         [&](Fields& f) { f.expiresAt = imported + std::chrono::hours(9) + milliseconds(1); }},
        {"expiry at import", [&](Fields& f) { f.expiresAt = imported; }},
        {"now at expiry", [](Fields& f) { f.now = f.expiresAt; }},
        {"imported after now", [](Fields& f) { f.importedAt = f.now + milliseconds(1); }, true},
    };
    for (const Case& c : cases) {
        Fields fields;
        c.change(fields);
        if (c.accepted) {
            EXPECT_NO_THROW(fields.build()) << c.name;
        } else {
            EXPECT_TRUE(refusesMessage([&] { fields.build(); })) << c.name;
        }
    }
}

TEST(PrivateBetaOperationImportAcknowledgementTest, ReaderRefusals) {
    struct Change {
        const char* name;
        std::function<void(Json&)> apply;
    };
    // This is the vector's base64 text, from which the signature cases derive their malformed
    // variants.
    const std::string signature = payload().at("signature");
    // Each change breaks one rule of the reader: exactly the payload's eight keys, their JSON
    // types, the one signature profile, padded standard base64 on a single line, times with
    // milliseconds and a Z, lower-case digests, the signature length, and an expiry later than
    // now. The 'expired' case sets the expiry equal to the 11:45 clock.
    const std::vector<Change> changes = {
        {"a ninth key", [](Json& j) { j["version"] = "kavri.private-beta-operation.v1"; }},
        {"no signature profile", [](Json& j) { j.erase("signatureProfile"); }},
        {"request id a number", [](Json& j) { j["requestId"] = 1; }},
        {"device key id null", [](Json& j) { j["importingDeviceKeyId"] = nullptr; }},
        {"another signature profile",
         [](Json& j) { j["signatureProfile"] = "ecdsa-p256-sha256-raw-v1"; }},
        {"signature without its padding",
         [&](Json& j) { j["signature"] = signature.substr(0, signature.find('=')); }},
        {"signature split by a line break",
         [&](Json& j) { j["signature"] = signature.substr(0, 40) + "\n" + signature.substr(40); }},
        {"signature in the URL alphabet",
         [&](Json& j) {
             std::string text = signature;
             // Swaps every '/' for '_'; the vector's signature must hold a '/' for this case to
             // change anything.
             std::replace(text.begin(), text.end(), '/', '_');
             j["signature"] = text;
         }},
        {"signature as bytes",
         [](Json& j) {
             // Puts a JSON array of numbers in place of the base64 string.
             j["signature"] = Json::array({48, 69});
         }},
        {"import time without milliseconds",
         [](Json& j) { j["importedAtUtc"] = "2025-03-01T11:30:00Z"; }},
        {"expiry with an offset",
         [](Json& j) { j["expiresAtUtc"] = "2025-03-01T14:00:00.000+00:00"; }},
        {"result digest in capitals",
         [](Json& j) { j["resultCiphertextSha256"] = std::string(64, 'B'); }},
        {"signature of 31 bytes", [](Json& j) { j["signature"] = base64Encode(Bytes(31, 1)); }},
        {"expired", [](Json& j) { j["expiresAtUtc"] = "2025-03-01T11:45:00.000Z"; }},
    };
    for (const Change& change : changes) {
        // Each change starts from a fresh copy of the vector.
        Json json = payload();
        change.apply(json);
        EXPECT_TRUE(refusesMessage([&] { Acknowledgement(json, now); })) << change.name;
    }
}

TEST(PrivateBetaOperationImportAcknowledgementTest, SignatureMessageLeavesTheSignatureOut) {
    Fields first;
    Fields second;
    // Only the signature differs between the two values.
    second.signature = hexBytes(vectors().at("signatureRawRS"));
    // The signed message leaves the signature out, while the canonical digest and equality both
    // take it in.
    EXPECT_EQ(first.build().signatureMessage(), second.build().signatureMessage());
    EXPECT_NE(first.build().canonicalPayloadSHA256(), second.build().canonicalPayloadSHA256());
    EXPECT_FALSE(first.build() == second.build());
}

}  // namespace
}  // namespace kavri::privatebetaoperationimportacknowledgementtest
