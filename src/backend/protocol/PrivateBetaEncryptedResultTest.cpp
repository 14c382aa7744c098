/*
 * Tests the result reader, writer, equality and signature message against the job-record vectors,
 * read at a fixed now that lies between the vectors' creation and expiry. One test rebuilds the
 * vector document and signature message byte for byte and verifies the vector signature with the
 * trust document's key; the others show what the message leaves out, that key order does not
 * matter, that each check refuses on its own, and where the size and time bounds lie.
 */
#include "backend/protocol/PrivateBetaEncryptedResult.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/protocol/OperationRecordReading.hpp"
#include "platform/crypto/P256.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/testing/HexBytes.hpp"
#include "platform/testing/TestData.hpp"
#include "platform/testing/ThrownCase.hpp"
#include "platform/text/Base64.hpp"

namespace kavri::privatebetaencryptedresulttest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::system_clock;
using Case = PrivateBetaOperationError::Case;

const Json& vectors() {
    // Loaded once and shared by every test.
    static const Json loaded = testing::testDataJson("jobs/job-record-vectors.json");
    return loaded;
}

Clock::time_point timeOf(const std::string& text) {
    // Dereferences without a check, so every text passed here must parse.
    return *PrivateBetaOperationUTC::date(text);
}

// One hour after the vectors' creation and eight hours before their expiry.
const Clock::time_point readAt = timeOf("2025-03-01T12:00:00.000Z");

// The vectors' result object: created 11:00, expiring nine hours later at 20:00.
Json resultObject() {
    // The vectors store the document as text, so each call parses a new copy that a test may
    // change.
    return Json::parse(vectors()["result"]["document"].get<std::string>());
}

// Yields the thrown error case, or nothing when the object reads; now defaults to readAt.
std::optional<Case> refusal(const Json& object, Clock::time_point now = readAt) {
    return testing::thrownCase<PrivateBetaOperationError>(
        [&] { PrivateBetaEncryptedResult(object, now); });
}

void setCiphertext(Json& object, const Bytes& bytes) {
    // Writes both members together so the digest always matches, leaving the size limits as the
    // only thing under test.
    object["ciphertext"] = base64Encode(bytes);
    object["ciphertextSha256"] = operationrecord::sha256Hex(bytes);
}

TEST(PrivateBetaEncryptedResultTest, WritesTheIndependentBytesAndSignatureMessage) {
    const PrivateBetaEncryptedResult result(resultObject(), readAt);
    // Written back in the platform's style, the read result must equal the vector document text
    // exactly.
    EXPECT_EQ(JsonWriter::platformStyle(result.json()),
              vectors()["result"]["document"].get<std::string>());
    EXPECT_EQ(result.ciphertext(), testing::hexBytes(vectors()["result"]["ciphertext"]));
    const Bytes message = PrivateBetaOperationCrypto::resultRecordSignatureMessage(result);
    EXPECT_EQ(testing::hexText(message), vectors()["result"]["signatureMessage"]);

    // The phone's key of the same vectors verifies the independently made signature.
    const Json trust = Json::parse(vectors()["trust"]["document"].get<std::string>());
    const auto phoneKey = P256PublicKey::fromX963(
        *base64Decode(trust["mobileRecordSigningPublicKey"].get<std::string>()));
    // A signature made outside this code verifies over the message built here, which ties the
    // field order to the vectors.
    EXPECT_TRUE(phoneKey.verifySignatureDER(message, result.recordSignature()));
}

TEST(PrivateBetaEncryptedResultTest, MessageLeavesOutTheSignatureAndTheCiphertextBytes) {
    Json placeholder = resultObject();
    // A placeholder signature of 64 zero bytes still yields the vector message, so the signature
    // is not part of it.
    placeholder["recordSignature"] = base64Encode(Bytes(64, 0));
    Json otherBytes = resultObject();
    Bytes ciphertext = testing::hexBytes(vectors()["result"]["ciphertext"]);
    ciphertext[0] ^= 1;
    otherBytes["ciphertext"] = base64Encode(ciphertext);
    // The flipped byte keeps the old digest, so the message could not change; the reader must
    // refuse the mismatch instead.
    otherBytes["ciphertextSha256"] = resultObject()["ciphertextSha256"];

    const auto message = PrivateBetaOperationCrypto::resultRecordSignatureMessage(
        PrivateBetaEncryptedResult(placeholder, readAt));
    EXPECT_EQ(testing::hexText(message), vectors()["result"]["signatureMessage"]);
    // A ciphertext enters only through its digest, which the reader checks against its bytes.
    EXPECT_EQ(refusal(otherBytes), Case::invalidValue);
}

TEST(PrivateBetaEncryptedResultTest, ReadsBackEqualWhateverTheKeyOrder) {
    const PrivateBetaEncryptedResult result(resultObject(), readAt);
    Json reversed = Json::object();
    const Json object = resultObject();
    std::vector<std::string> keys;
    // Inserting each key at the front reverses the order.
    for (const auto& item : object.items()) keys.insert(keys.begin(), item.key());
    for (const auto& key : keys) reversed[key] = object[key];
    EXPECT_EQ(PrivateBetaEncryptedResult(reversed, readAt), result);
    // A written result reads back equal to the original.
    EXPECT_EQ(PrivateBetaEncryptedResult(result.json(), readAt), result);
    Json other = resultObject();
    // One changed digest is enough to make two results unequal.
    other["aeadAadSha256"] = std::string(64, 'a');
    EXPECT_FALSE(PrivateBetaEncryptedResult(other, readAt) == result);
}

TEST(PrivateBetaEncryptedResultTest, RefusesEachCheckInTurn) {
    const std::string desktop = resultObject()["senderDeviceKeyId"];
    const std::string mobileTls = resultObject()["clientTlsKeySha256"];
    struct Row {
        const char* name;
        std::function<void(Json&)> change;
    };
    // Each row alters one member of the valid object and must be refused with invalidValue; the
    // name labels a failing row.
    const Row rows[] = {
        {"extra key", [](Json& o) { o["extra"] = "x"; }},
        {"missing key", [](Json& o) { o.erase("aeadAadSha256"); }},
        {"number value", [](Json& o) { o["requestId"] = 1; }},
        {"version", [](Json& o) { o["version"] = "kavri.private-beta-operation.v2"; }},
        {"frame type", [](Json& o) { o["frameType"] = "request"; }},
        {"sender role", [](Json& o) { o["senderRole"] = "mobile"; }},
        {"recipient role", [](Json& o) { o["recipientRole"] = "desktop_companion"; }},
        {"alpn", [](Json& o) { o["operationalAlpn"] = "kavri-companion/2"; }},
        {"aead profile", [](Json& o) { o["applicationAeadProfile"] = "aes-128-gcm-v1"; }},
        {"11-byte nonce", [](Json& o) { o["nonce"] = base64Encode(Bytes(11, 7)); }},
        {"13-byte nonce", [](Json& o) { o["nonce"] = base64Encode(Bytes(13, 7)); }},
        {"unpadded nonce", [](Json& o) { o["nonce"] = "S1ZSAfv/vxAgMEBQ="; }},
        {"15-byte ciphertext", [](Json& o) { setCiphertext(o, Bytes(15, 1)); }},
        {"31-byte signature", [](Json& o) { o["recordSignature"] = base64Encode(Bytes(31, 2)); }},
        {"16,385-byte signature",
         [](Json& o) { o["recordSignature"] = base64Encode(Bytes(16'385, 2)); }},
        {"creation without milliseconds",
         [](Json& o) { o["createdAtUtc"] = "2025-03-01T11:00:00Z"; }},
        {"expiry lower-case z", [](Json& o) { o["expiresAtUtc"] = "2025-03-01T20:00:00.000z"; }},
        {"capital request digit",
         [](Json& o) { o["requestId"] = "0123456789ABCDEF0123456789abcdef"; }},
        {"short manifest digest", [](Json& o) { o["manifestSha256"] = std::string(63, 'a'); }},
        {"long aad digest", [](Json& o) { o["aeadAadSha256"] = std::string(65, 'a'); }},
        {"sender is recipient", [&](Json& o) { o["recipientDeviceKeyId"] = desktop; }},
        {"client is server", [&](Json& o) { o["serverTlsKeySha256"] = mobileTls; }},
        {"ciphertext digest", [](Json& o) { o["ciphertextSha256"] = std::string(64, '0'); }},
        {"expiry at creation", [](Json& o) { o["expiresAtUtc"] = "2025-03-01T11:00:00.000Z"; }},
        {"expiry before creation", [](Json& o) { o["expiresAtUtc"] = "2025-03-01T10:59:59.999Z"; }},
        {"32,400.001 seconds", [](Json& o) { o["createdAtUtc"] = "2025-03-01T10:59:59.999Z"; }},
    };
    // Each row starts from a fresh copy of the vector object, so the changes never accumulate.
    for (const auto& row : rows) {
        Json object = resultObject();
        row.change(object);
        EXPECT_EQ(refusal(object), Case::invalidValue) << row.name;
    }
}

TEST(PrivateBetaEncryptedResultTest, AcceptsTheBoundsAndStopsAtTheExpiry) {
    // The vectors' result lives exactly 32,400 seconds.
    EXPECT_EQ(refusal(resultObject()), std::nullopt);
    Json bounds = resultObject();
    // A 16-byte ciphertext is the smallest accepted, and 64 signature bytes lie inside the range
    // of 32 to 16,384.
    setCiphertext(bounds, Bytes(16, 9));
    bounds["recordSignature"] = base64Encode(Bytes(64, 0xab));
    EXPECT_EQ(refusal(bounds), std::nullopt);

    const auto expiry = timeOf("2025-03-01T20:00:00.000Z");
    // One millisecond before the expiry still reads.
    EXPECT_EQ(refusal(resultObject(), expiry - std::chrono::milliseconds(1)), std::nullopt);
    // A time within the last millisecond is cut to it first.
    EXPECT_EQ(refusal(resultObject(), expiry - std::chrono::microseconds(400)), std::nullopt);
    // At the expiry itself the strict comparison refuses.
    EXPECT_EQ(refusal(resultObject(), expiry), Case::invalidValue);
    Json farFuture = resultObject();
    // A far-future pair nine hours apart still reads, so no upper limit applies to the times
    // against now.
    farFuture["createdAtUtc"] = "9672-03-01T11:00:00.000Z";
    farFuture["expiresAtUtc"] = "9672-03-01T20:00:00.000Z";
    EXPECT_EQ(refusal(farFuture), std::nullopt);
    // The creation time is not compared with now.
    EXPECT_EQ(refusal(resultObject(), timeOf("2025-03-01T00:00:00.000Z")), std::nullopt);
}

}  // namespace
}  // namespace kavri::privatebetaencryptedresulttest
