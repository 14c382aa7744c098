/*
 * Tests the trust against shared vectors: a byte-exact write, a round trip, and equality with a
 * trust built from fields. Each reader check is broken one at a time and must give invalidValue.
 * The expiry is compared in whole milliseconds, including a date beyond the system clock's
 * nanosecond range. admit is checked against one good request and then against requests changed
 * one field at a time or read at a later time.
 */
#include "backend/jobs/PrivateBetaOperationalTrust.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/jobs/testing/OperationStoreTesting.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/protocol/PrivateBetaOperationRequest.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/testing/TestData.hpp"
#include "platform/testing/ThrownCase.hpp"
#include "platform/text/Base64.hpp"

namespace kavri::privatebetaoperationaltrusttest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::system_clock;
using Case = PrivateBetaOperationError::Case;

// The vectors file is loaded once and shared by every test.
const Json& vectors() {
    static const Json loaded = testing::testDataJson("jobs/job-record-vectors.json");
    return loaded;
}

// The result is dereferenced unchecked, so every text passed here must be a valid timestamp.
Clock::time_point timeOf(const std::string& text) {
    return *PrivateBetaOperationUTC::date(text);
}

// The trust expires at 14:00.
const Clock::time_point readAt = timeOf("2025-03-01T11:00:00.000Z");

// A fresh parse each call, so one row's change never reaches the next row.
Json trustObject() {
    return Json::parse(vectors()["trust"]["document"].get<std::string>());
}

Bytes keyOf(const Json& object, const char* key) {
    return *base64Decode(object[key].get<std::string>());
}

// Gives no value when the object reads without error, otherwise the error's case, at readAt unless
// another time is given.
std::optional<Case> readRefusal(const Json& object, Clock::time_point now = readAt) {
    return testing::thrownCase<PrivateBetaOperationError>(
        [&] { PrivateBetaOperationalTrust(object, now); });
}

// The compressed form of an uncompressed X9.63 key: 0x02 or 0x03 by the parity of Y, then X.
Bytes compressed(const Bytes& key) {
    Bytes bytes(key.begin() + 1, key.begin() + 33);
    // X is bytes 1 to 32. For example, a last Y byte of 0x7f is odd and gives the prefix 0x03.
    bytes.insert(bytes.begin(), static_cast<std::uint8_t>(0x02 + (key[64] & 1)));
    return bytes;
}

TEST(PrivateBetaOperationalTrustTest, WritesTheIndependentBytesAndReadsBackEqual) {
    const PrivateBetaOperationalTrust trust(trustObject(), readAt);
    EXPECT_EQ(JsonWriter::platformStyle(trust.json()),
              vectors()["trust"]["document"].get<std::string>());
    // Reading the written object gives back an equal trust.
    EXPECT_EQ(PrivateBetaOperationalTrust(trust.json(), readAt), trust);
    const Json object = trustObject();
    // Uses the time_point constructor, whose 700 extra microseconds must be dropped for the result
    // to equal the trust that was read.
    const PrivateBetaOperationalTrust built(
        object["sessionId"], object["transcriptSha256"], object["mobileDeviceKeyId"],
        object["desktopDeviceKeyId"], keyOf(object, "mobileRecordSigningPublicKey"),
        keyOf(object, "mobileKeyAgreementPublicKey"), object["mobileTlsKeySha256"],
        object["desktopTlsKeySha256"],
        timeOf("2025-03-01T14:00:00.000Z") + std::chrono::microseconds(700));
    EXPECT_EQ(built, trust);
    EXPECT_EQ(built.expiresAt(), *PrivateBetaOperationUTC::date("2025-03-01T14:00:00.000Z"));
}

TEST(PrivateBetaOperationalTrustTest, ReaderRefusesEachCheckInTurn) {
    const Json original = trustObject();
    const std::string signing = original["mobileRecordSigningPublicKey"];
    const Bytes signingKey = keyOf(original, "mobileRecordSigningPublicKey");
    Bytes offCurve = signingKey;
    // Flipping the lowest bit of Y is meant to leave a point off the curve, as its row name says.
    offCurve[64] ^= 1;
    Bytes hybrid = signingKey;
    // The prefix 0x06 is one of the X9.63 hybrid forms, which the reader refuses.
    hybrid[0] = 0x06;
    struct Row {
        const char* name;
        std::function<void(Json&)> change;
    };
    const Row rows[] = {
        {"extra key", [](Json& o) { o["extra"] = "x"; }},
        {"missing key", [](Json& o) { o.erase("sessionId"); }},
        {"version", [](Json& o) { o["version"] = "kavri.private-beta-operation-trust.v2"; }},
        {"number value", [](Json& o) { o["sessionId"] = 7; }},
        {"unpadded key",
         [&](Json& o) {
             // Dropping the last character leaves base64 that is not canonical.
             o["mobileRecordSigningPublicKey"] = signing.substr(0, signing.size() - 1);
         }},
        {"key with a line break",
         [&](Json& o) {
             // The signing key's text is used so that, apart from the line break, the value would
             // decode to a valid key.
             o["mobileKeyAgreementPublicKey"] = signing.substr(0, 8) + "\n" + signing.substr(8);
         }},
        {"expiry without milliseconds",
         [](Json& o) { o["expiresAtUtc"] = "2025-03-01T14:00:00Z"; }},
        {"expired", [](Json& o) { o["expiresAtUtc"] = "2025-03-01T11:00:00.000Z"; }},
        {"short session", [](Json& o) { o["sessionId"] = std::string(31, 'a'); }},
        {"capital transcript digit",
         [](Json& o) { o["transcriptSha256"] = "A" + std::string(63, 'a'); }},
        {"equal device keys", [](Json& o) { o["desktopDeviceKeyId"] = o["mobileDeviceKeyId"]; }},
        {"compressed signing key",
         [&](Json& o) {
             o["mobileRecordSigningPublicKey"] = base64Encode(compressed(signingKey));
         }},
        {"hybrid agreement key",
         [&](Json& o) { o["mobileKeyAgreementPublicKey"] = base64Encode(hybrid); }},
        {"agreement key off the curve",
         [&](Json& o) { o["mobileKeyAgreementPublicKey"] = base64Encode(offCurve); }},
        {"equal TLS digests", [](Json& o) { o["desktopTlsKeySha256"] = o["mobileTlsKeySha256"]; }},
    };
    // Each row starts from a fresh object, so each refusal comes from that row's single change.
    for (const auto& row : rows) {
        Json object = trustObject();
        row.change(object);
        EXPECT_EQ(readRefusal(object), Case::invalidValue) << row.name;
    }
}

TEST(PrivateBetaOperationalTrustTest, ExpiryCountsInWholeMilliseconds) {
    Json object = trustObject();
    // The expiry is one millisecond after readAt, the least that still reads.
    object["expiresAtUtc"] = "2025-03-01T11:00:00.001Z";
    EXPECT_EQ(readRefusal(object), std::nullopt);
    // 999 microseconds later, now still cuts to 11:00:00.000, before the expiry.
    EXPECT_EQ(readRefusal(object, readAt + std::chrono::microseconds(999)), std::nullopt);
    // At 11:00:00.001, now equals the expiry, which counts as reached.
    EXPECT_EQ(readRefusal(object, readAt + std::chrono::milliseconds(1)), Case::invalidValue);
    object["expiresAtUtc"] = "2025-03-01T11:00:00.000Z";
    EXPECT_EQ(readRefusal(object), Case::invalidValue);
    // Beyond the range of the system clock's nanoseconds, kept in milliseconds throughout.
    object["expiresAtUtc"] = "9672-03-01T14:00:00.000Z";
    // The expiry reads and writes back unchanged, so no step passes it through the system clock.
    EXPECT_EQ(PrivateBetaOperationalTrust(object, readAt).json()["expiresAtUtc"],
              "9672-03-01T14:00:00.000Z");
}

// The request expires at 13:00, an hour before the trust; the "request expired" row and the check
// one millisecond earlier depend on that.
Json requestObject() {
    return testing::storeRequestJson("0123456789abcdef0123456789abcdef",
                                     timeOf("2025-03-01T10:00:00.000Z"),
                                     timeOf("2025-03-01T13:00:00.000Z"));
}

TEST(PrivateBetaOperationalTrustTest, AdmitsOnlyRequestsOfItsPairingWithinBothExpiries) {
    const PrivateBetaOperationalTrust trust(trustObject(), readAt);
    const auto admission = [&](const Json& request, Clock::time_point now) {
        return testing::thrownCase<PrivateBetaOperationError>(
            [&] { trust.admit(PrivateBetaOperationRequest(request), now); });
    };
    EXPECT_EQ(admission(requestObject(), readAt), std::nullopt);
    Json otherSession = requestObject();  // the session is not part of a request
    // One millisecond before the request's expiry is still admitted.
    EXPECT_EQ(admission(otherSession, timeOf("2025-03-01T12:59:59.999Z")), std::nullopt);

    struct Row {
        const char* name;
        std::function<void(Json&)> change;
        Clock::time_point now;
    };
    const Row rows[] = {
        {"another transcript", [](Json& o) { o["pairingTranscriptSha256"] = std::string(64, 'e'); },
         readAt},
        {"swapped sender and recipient",
         [](Json& o) {
             // After the swap, the sender is the computer's key, so the sender check refuses.
             const Json sender = o["senderDeviceKeyId"];
             o["senderDeviceKeyId"] = o["recipientDeviceKeyId"];
             o["recipientDeviceKeyId"] = sender;
         },
         readAt},
        {"another recipient", [](Json& o) { o["recipientDeviceKeyId"] = std::string(64, 'e'); },
         readAt},
        {"swapped TLS digests",
         [](Json& o) {
             // After the swap, the client digest is the computer's, so the client check refuses.
             const Json client = o["clientTlsKeySha256"];
             o["clientTlsKeySha256"] = o["serverTlsKeySha256"];
             o["serverTlsKeySha256"] = client;
         },
         readAt},
        {"another server digest", [](Json& o) { o["serverTlsKeySha256"] = std::string(64, 'e'); },
         readAt},
        {"request outlives the trust",
         [](Json& o) { o["expiresAtUtc"] = "2025-03-01T14:00:00.001Z"; }, readAt},
        {"request expired", [](Json&) {}, timeOf("2025-03-01T13:00:00.000Z")},
    };
    // Each row starts from a fresh request and uses its own now, so only one condition fails each
    // time.
    for (const auto& row : rows) {
        Json request = requestObject();
        row.change(request);
        EXPECT_EQ(admission(request, row.now), Case::invalidValue) << row.name;
    }
}

}  // namespace
}  // namespace kavri::privatebetaoperationaltrusttest
