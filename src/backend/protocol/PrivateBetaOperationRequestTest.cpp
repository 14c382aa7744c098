/*
 * Checks the operation request reader against a vector file and against variants of one valid
 * request. The vectors fix three things: the canonical bytes, the digest of the writer's whole
 * output, and the sorted JSON text. A request that is read, written and read again must also come
 * back equal. Each variant built by with, withRaw or without changes one key of the valid request,
 * so each acceptance or refusal is tied to that key alone. exactInt, the integer rule behind the
 * duration field, is checked on its own at the end.
 */
#include "backend/protocol/PrivateBetaOperationRequest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/PrivateBetaCanonicalWriter.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/testing/HexBytes.hpp"
#include "platform/testing/TestData.hpp"

namespace kavri::privatebetaoperationrequesttest {
namespace {

// Parsed anew by each test that calls it; the first test asserts five entries under "requests", so
// adding a vector means changing that count.
Json vectors() {
    return testing::testDataJson("protocol/operation-request-vectors.json");
}

using testing::hexText;

// The writer already holds bytes once it is constructed. Recording that size before appending, and
// copying only what follows, leaves just the request's own fields, which is what canonicalHex
// holds.
std::vector<std::uint8_t> canonicalBody(const PrivateBetaOperationRequest& request) {
    PrivateBetaCanonicalWriter writer;
    const auto opened = writer.data().size();
    request.appendCanonical(writer);
    return {writer.data().begin() + static_cast<std::ptrdiff_t>(opened), writer.data().end()};
}

// Hashes the bytes as a character view. It is used on the writer's full output, opening included,
// to match openedSha256.
std::string sha256Of(const std::vector<std::uint8_t>& bytes) {
    return Sha256::hexDigest(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A valid request: a 30-minute transcription that lives one hour.
Json validRequest() {
    // Every member is set so that one change gives one reason for refusal: the three device-side
    // digests differ, the TLS digests differ, creation and expiry are one hour apart and the
    // recording is 1,800,000 ms.
    return Json::parse(R"({
        "version": "kavri.private-beta-operation.v1",
        "frameType": "request",
        "requestId": "0123456789abcdef0123456789abcdef",
        "recordingId": "fedcba9876543210fedcba9876543210",
        "pairingTranscriptSha256": "1111111111111111111111111111111111111111111111111111111111111111",
        "senderDeviceKeyId": "2222222222222222222222222222222222222222222222222222222222222222",
        "recipientDeviceKeyId": "3333333333333333333333333333333333333333333333333333333333333333",
        "senderRole": "mobile",
        "recipientRole": "desktop_companion",
        "clientTlsKeySha256": "4444444444444444444444444444444444444444444444444444444444444444",
        "serverTlsKeySha256": "5555555555555555555555555555555555555555555555555555555555555555",
        "operationalAlpn": "kavri-companion/1",
        "applicationAeadProfile": "aes-256-gcm-v1",
        "keyWrapProfile": "p256-hkdf-sha256-aes-256-gcm-v1",
        "requestedLanguage": "da-DK",
        "stage": "transcribe",
        "durationMilliseconds": 1800000,
        "createdAtUtc": "2025-01-02T03:04:05.678Z",
        "expiresAtUtc": "2025-01-02T04:04:05.678Z"
    })");
}

// Overwrites one member of the valid request and keeps the other 18.
Json with(const char* key, Json value) {
    Json json = validRequest();
    json[key] = std::move(value);
    return json;
}

// The valid request with one member written as raw JSON text (numbers as the phone might write
// them).
Json withRaw(const char* key, const std::string& rawValue) {
    Json json = validRequest();
    json.erase(key);
    std::string text = JsonWriter::plain(json);
    // Splices the member back in just before the closing brace, so the JSON parser, not C++,
    // decides what 1.8e6 or 9223372036854775808 becomes. The splice relies on the written text
    // ending in the object's brace and on at least one member being left to follow with the comma.
    text.insert(text.size() - 1, ",\"" + std::string(key) + "\":" + rawValue);
    return Json::parse(text);
}

// Leaves 18 keys, which the reader refuses as a missing key.
Json without(const char* key) {
    Json json = validRequest();
    json.erase(key);
    return json;
}

// Each vector fixes three outputs from one read. A second writer is used for the digest so that
// its opening bytes are hashed along with the fields.
TEST(PrivateBetaOperationRequestTest, MatchesIndependentlyComputedCanonicalForms) {
    const auto all = vectors().at("requests");
    ASSERT_EQ(all.size(), 5u);
    for (const auto& vector : all) {
        // Names the vector in any failure inside the loop.
        SCOPED_TRACE(vector.at("name").get<std::string>());
        const PrivateBetaOperationRequest request(vector.at("request"));
        const auto body = canonicalBody(request);
        EXPECT_EQ(hexText(body), vector.at("canonicalHex").get<std::string>());
        PrivateBetaCanonicalWriter writer;
        request.appendCanonical(writer);
        EXPECT_EQ(sha256Of(writer.data()), vector.at("openedSha256").get<std::string>());
        EXPECT_EQ(JsonWriter::platformStyle(request.json()),
                  vector.at("sortedJson").get<std::string>());
    }
}

// A record written in platform style and decoded strictly must read back equal and give the same
// canonical bytes. Writing it again must give the same text, so the written form is stable after
// one round.
TEST(PrivateBetaOperationRequestTest, ReadWriteReadKeepsTheRequest) {
    const auto all = vectors().at("requests");
    for (const auto& vector : all) {
        const PrivateBetaOperationRequest first(vector.at("request"));
        const auto written = JsonWriter::platformStyle(first.json());
        const PrivateBetaOperationRequest second(StrictOperationJSON::decode(written));
        EXPECT_EQ(first, second);
        EXPECT_EQ(canonicalBody(first), canonicalBody(second));
        EXPECT_EQ(JsonWriter::platformStyle(second.json()), written);
        // Compared by the operation equality rule, not text for text, since the vector input may
        // be written differently from json().
        EXPECT_TRUE(OperationJSONEquality::same(first.json(), vector.at("request")));
    }
}

TEST(PrivateBetaOperationRequestTest, GettersGiveTheStoredFields) {
    const PrivateBetaOperationRequest request(validRequest());
    EXPECT_EQ(request.requestID(), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(request.recordingID(), "fedcba9876543210fedcba9876543210");
    EXPECT_EQ(request.pairingTranscriptSHA256(), std::string(64, '1'));
    EXPECT_EQ(request.senderDeviceKeyID(), std::string(64, '2'));
    EXPECT_EQ(request.recipientDeviceKeyID(), std::string(64, '3'));
    EXPECT_EQ(request.clientTLSKeySHA256(), std::string(64, '4'));
    EXPECT_EQ(request.serverTLSKeySHA256(), std::string(64, '5'));
    EXPECT_EQ(request.requestedLanguage(), "da-DK");
    EXPECT_EQ(request.stage(), PrivateBetaOperationStage::transcribe);
    EXPECT_EQ(request.durationMilliseconds(), 1'800'000);
    // Both times go through the UTC text, so their milliseconds must survive the read.
    EXPECT_EQ(PrivateBetaOperationUTC::string(request.createdAt()), "2025-01-02T03:04:05.678Z");
    EXPECT_EQ(PrivateBetaOperationUTC::string(request.expiresAt()), "2025-01-02T04:04:05.678Z");
}

TEST(PrivateBetaOperationRequestTest, AcceptsTheEdgesOfItsRanges) {
    struct Case {
        const char* name;
        Json json;
        std::int64_t duration;
    };
    // The longest recording, 14,400,000 ms (14,400,001 is refused below), accepts nine hours of
    // life: 03:04:05.678 to 12:04:05.678 is 32,400 s.
    Json longest = with("durationMilliseconds", 14'400'000);
    longest["expiresAtUtc"] = "2025-01-02T12:04:05.678Z";  // 32,400 s
    // A 1,800,000 ms recording accepts six hours, 21,600 s, of life; the refusals below reject
    // 21,600.001 s for it.
    Json halfHourFullLife = validRequest();
    halfHourFullLife["expiresAtUtc"] = "2025-01-02T09:04:05.678Z";  // 21,600 s
    // A recording of 3,600,001 ms accepts 21,600.001 s of life, one millisecond more than the
    // half-hour recording may have.
    Json justOverAnHour = with("durationMilliseconds", 3'600'001);
    justOverAnHour["expiresAtUtc"] = "2025-01-02T09:04:05.679Z";  // 21,600.001 s
    // Durations written as 1000.0 or 1.8e6 must read as exact integers and be written back as
    // integers, which the json() check in the loop confirms.
    const Case cases[] = {
        {"whole float duration", with("durationMilliseconds", 1000.0), 1000},
        {"exponent duration", withRaw("durationMilliseconds", "1.8e6"), 1'800'000},
        {"one millisecond", with("durationMilliseconds", 1), 1},
        {"longest recording and life", longest, 14'400'000},
        {"full life of a short recording", halfHourFullLife, 1'800'000},
        {"full life just over an hour", justOverAnHour, 3'600'001},
        {"one millisecond of life", with("expiresAtUtc", "2025-01-02T03:04:05.679Z"), 1'800'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<PrivateBetaOperationRequest> request;
        // Building into an optional lets ASSERT_NO_THROW stop the case before any getter runs on a
        // request that was never made.
        ASSERT_NO_THROW(request.emplace(c.json));
        EXPECT_EQ(request->durationMilliseconds(), c.duration);
        EXPECT_EQ(request->json().at("durationMilliseconds"), Json(c.duration));
    }
    // The three accepted language values, "auto" alongside the two tagged ones.
    for (const auto* language : {"auto", "da-DK", "en-GB"}) {
        EXPECT_NO_THROW(PrivateBetaOperationRequest(with("requestedLanguage", language)))
            << language;
    }
    // Every stage's raw text reads back as that stage, so the reader knows every case in allCases.
    for (const auto stage : PrivateBetaOperationStages::allCases) {
        const auto raw = std::string(PrivateBetaOperationStages::rawValue(stage));
        EXPECT_EQ(PrivateBetaOperationRequest(with("stage", raw)).stage(), stage) << raw;
    }
}

// One row per check of the reader, in the order it checks them.
TEST(PrivateBetaOperationRequestTest, RefusesEveryValueOutsideTheProtocol) {
    Json extraKey = validRequest();
    extraKey["note"] = "x";
    // Sixty-four capital A's have the right length but the wrong case; this string is used for two
    // digests.
    const std::string upper64(64, 'A');
    struct Row {
        const char* check;
        Json json;
    };
    // The number that starts each name is the check the row reaches; the rest of each row is
    // valid. 10: 9223372036854775808 is 2^63, one past the largest int64. 13: equal device keys or
    // equal TLS digests are refused though each is well formed. 15: 0, -1 and 14,400,001 bound the
    // duration to 1 through 14,400,000 ms. 17: 03:04:05.678 to 09:04:05.679 is 21,600.001 s, too
    // long for a 1,800,000 ms recording.
    const Row rows[] = {
        {"1 not an object", Json::array({validRequest()})},
        {"1 a twentieth key", extraKey},
        {"1 a key missing", without("keyWrapProfile")},
        {"1 duration missing", without("durationMilliseconds")},
        {"2 version", with("version", "kavri.private-beta-operation.v2")},
        {"2 version not text", with("version", 1)},
        {"3 frame type", with("frameType", "result")},
        {"4 request identifier not text", with("requestId", 1)},
        {"4 recording identifier null", with("recordingId", nullptr)},
        {"4 transcript digest not text", with("pairingTranscriptSha256", Json::array())},
        {"4 sender key not text", with("senderDeviceKeyId", true)},
        {"4 recipient key not text", with("recipientDeviceKeyId", Json::object())},
        {"5 sender role", with("senderRole", "desktop_companion")},
        {"5 recipient role", with("recipientRole", "mobile")},
        {"6 client TLS digest not text", with("clientTlsKeySha256", 4)},
        {"6 server TLS digest null", with("serverTlsKeySha256", nullptr)},
        {"7 application protocol", with("operationalAlpn", "h2")},
        {"7 encryption profile", with("applicationAeadProfile", "AES-256-GCM-V1")},
        {"7 key wrap profile", with("keyWrapProfile", "p256-hkdf-sha256-aes-256-gcm-v2")},
        {"8 language not text", with("requestedLanguage", nullptr)},
        {"9 stage in capitals", with("stage", "Transcribe")},
        {"9 stage with a hyphen", with("stage", "identify-speakers")},
        {"9 stage with a blank", with("stage", "transcribe ")},
        {"9 stage not text", with("stage", 0)},
        {"10 duration with a fraction", with("durationMilliseconds", 1000.5)},
        {"10 duration as text", with("durationMilliseconds", "1000")},
        {"10 duration as boolean", with("durationMilliseconds", true)},
        {"10 duration null", with("durationMilliseconds", nullptr)},
        {"10 duration past 64 bits", withRaw("durationMilliseconds", "9223372036854775808")},
        {"10 duration far past 64 bits", withRaw("durationMilliseconds", "1e300")},
        {"11 creation without milliseconds", with("createdAtUtc", "2025-01-02T03:04:05Z")},
        {"11 creation with four digits", with("createdAtUtc", "2025-01-02T03:04:05.6780Z")},
        {"11 creation with an offset", with("createdAtUtc", "2025-01-02T03:04:05.678+00:00")},
        {"11 creation as number", with("createdAtUtc", 1735787045678)},
        {"11 expiry impossible date", with("expiresAtUtc", "2025-02-30T04:04:05.678Z")},
        {"12 request identifier in capitals",
         with("requestId", "0123456789ABCDEF0123456789ABCDEF")},
        {"12 request identifier of 31", with("requestId", "0123456789abcdef0123456789abcde")},
        {"12 request identifier of 33", with("requestId", "0123456789abcdef0123456789abcdef0")},
        {"12 recording identifier not hex",
         with("recordingId", "fedcba9876543210fedcba987654321g")},
        {"12 transcript digest in capitals", with("pairingTranscriptSha256", upper64)},
        {"12 sender key of 63", with("senderDeviceKeyId", std::string(63, '2'))},
        {"12 recipient key of 65", with("recipientDeviceKeyId", std::string(65, '3'))},
        {"12 client TLS digest empty", with("clientTlsKeySha256", "")},
        {"12 server TLS digest in capitals", with("serverTlsKeySha256", upper64)},
        {"13 same device keys", with("recipientDeviceKeyId", std::string(64, '2'))},
        {"13 same TLS digests", with("serverTlsKeySha256", std::string(64, '4'))},
        {"14 language in small letters", with("requestedLanguage", "da-dk")},
        {"14 language not offered", with("requestedLanguage", "de-DE")},
        {"14 language empty", with("requestedLanguage", "")},
        {"15 duration of 0", with("durationMilliseconds", 0)},
        {"15 duration negative", with("durationMilliseconds", -1)},
        {"15 duration past four hours", with("durationMilliseconds", 14'400'001)},
        {"16 expiry at creation", with("expiresAtUtc", "2025-01-02T03:04:05.678Z")},
        {"16 expiry before creation", with("expiresAtUtc", "2025-01-01T03:04:05.678Z")},
        {"17 life one millisecond too long", with("expiresAtUtc", "2025-01-02T09:04:05.679Z")},
        {"17 life of a day", with("expiresAtUtc", "2025-01-03T03:04:05.678Z")},
    };
    // Only PrivateBetaOperationError is caught, so any other exception escapes and fails the test.
    // An accepted row is reported with its check name.
    for (const auto& row : rows) {
        try {
            PrivateBetaOperationRequest request(row.json);
            ADD_FAILURE() << row.check << " was accepted";
        } catch (const PrivateBetaOperationError& error) {
            // Whatever check refuses, the error must be the single invalidValue.
            EXPECT_EQ(error, PrivateBetaOperationError::invalidValue()) << row.check;
        }
    }
}

// Each text is parsed by the JSON library first, so "42.0" and "1e3" arrive as floating values and
// must still give integers.
TEST(PrivateBetaOperationRequestTest, ExactIntegers) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> expected;
    };
    // 9.223372036854775807e18 parses to a double that rounds to 2^63, one past INT64_MAX, so it
    // gives nothing. -9.223372036854775808e18 is exactly -2^63 and gives INT64_MIN. -0.0 gives 0.
    const Case cases[] = {
        {"42", 42},
        {"42.0", 42},
        {"1e3", 1000},
        {"-0.0", 0},
        {"-7", -7},
        {"42.5", std::nullopt},
        {"true", std::nullopt},
        {"false", std::nullopt},
        {"\"3\"", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"9.223372036854775807e18", std::nullopt},
        {"-9.223372036854775808e18", INT64_MIN},
        {"1e300", std::nullopt},
    };
    for (const auto& c : cases) {
        const Json value = Json::parse(c.json);
        EXPECT_EQ(exactInt(&value), c.expected) << c.json;
    }
    // A null pointer, as for an absent member, gives nothing rather than failing.
    EXPECT_EQ(exactInt(nullptr), std::nullopt);
}

}  // namespace
}  // namespace kavri::privatebetaoperationrequesttest
