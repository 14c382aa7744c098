/*
 * Tests the pairing exchange's wire messages. It checks that the canonical transcript, its
 * confirmation message, a key's identifier and its TLS key digest match digests stored in a
 * test-data file. It checks that each message kind survives framing and decoding unchanged, and
 * that decode refuses anything outside a message's form as invalidMessage. It also checks that the
 * four-byte length prefix admits only 1 to 16,384, and that a paired-phone record round-trips
 * through JSON. Keys come from small fixed private scalars, so every run sees the same key bytes.
 */
#include "backend/pairing/PairingMessages.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <string>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/pairing/PairedPhone.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/testing/HexBytes.hpp"
#include "platform/testing/TestData.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri::pairingmessagestest {
namespace {

using WireCase = PrivateBetaOperationWireError::Case;
// Answers the case of the PrivateBetaOperationWireError the callable throws, so the tests below
// tell invalidMessage from invalidFrame rather than only that something was thrown.
const auto wireCase = testing::thrownCase<PrivateBetaOperationWireError>;

// The private scalar is zero except for its final byte, so keyOfScalar(11) and keyOfScalar(12)
// give distinct, repeatable public keys in X9.63 form.
P256PublicKeyX963 keyOfScalar(std::uint8_t last) {
    std::array<std::uint8_t, 32> scalar{};
    scalar[31] = last;
    return P256PrivateKey::fromScalar(scalar).publicKey().x963();
}

// Four keys from consecutive scalars: the desktop uses keysFrom(11), scalars 11 to 14, and the
// phone keysFrom(21), scalars 21 to 24, so the two sets never share a key.
PairingPublicKeys keysFrom(std::uint8_t first) {
    return PairingPublicKeys(keyOfScalar(first), keyOfScalar(first + 1), keyOfScalar(first + 2),
                             keyOfScalar(first + 3));
}

// A session identifier in the only form admitted, 32 lower-case hexadecimal digits; the same
// digits in upper case are refused below.
const std::string session = "00112233445566778899aabbccddeeff";

std::string sha256Hex(const std::vector<std::uint8_t>& bytes) {
    return Sha256::hexDigest(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<std::uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

// The expected digests come from the test data, not from this code, so any change to the
// transcript's field order or encoding, or to how key identifiers are derived, shows up as a
// mismatch.
TEST(PairingMessages, TranscriptKeyIdentifiersAndTLSKeyDigestMatchIndependentVectors) {
    const Json vectors = testing::testDataJson("pairing/exchange-vectors.json");
    const DesktopPairingHello desktop{session, keysFrom(11)};
    const MobilePairingHello mobile{session, "Test phone", keysFrom(21)};
    const auto transcript =
        PairingTranscript::canonical(desktop, mobile, std::string(64, 'c'), std::string(64, 'd'));
    EXPECT_EQ(sha256Hex(transcript), vectors.at("transcriptSha256").get<std::string>());
    EXPECT_EQ(sha256Hex(PairingTranscript::confirmationMessage(sha256Hex(transcript))),
              vectors.at("confirmationMessageSha256").get<std::string>());

    const auto key = testing::hexBytes(vectors.at("keyOfScalar0x1234X963"));
    EXPECT_EQ(pairingKeyID(key), vectors.at("keyOfScalar0x1234KeyId").get<std::string>());
    EXPECT_EQ(pairingTLSKeySHA256(key),
              vectors.at("keyOfScalar0x1234SubjectPublicKeyInfoSha256").get<std::string>());
}

// Each message kind, including the field-less DesktopPairingPaired, must frame to a four-byte
// length that equals the bytes after it and decode back equal; the name carries an apostrophe and
// two UTF-8 bytes.
TEST(PairingMessages, EveryMessageReadsBackAsWritten) {
    const PairingMessage messages[] = {
        DesktopPairingHello{session, keysFrom(11)},
        MobilePairingHello{session, "Ann's phone \xc3\xa6", keysFrom(21)},
        MobilePairingConfirmation{std::string(64, 'a'), std::vector<std::uint8_t>(70, 0x30)},
        DesktopPairingPaired{},
        DesktopPairingRefused{"pairingReplay"},
    };
    for (const auto& message : messages) {
        const auto frame = PairingMessages::frame(message);
        // ASSERT rather than EXPECT, because the span below reads the frame's first four bytes.
        ASSERT_GT(frame.size(), 4u);
        EXPECT_EQ(
            PairingMessages::announcedBytes(std::span<const std::uint8_t, 4>(frame.data(), 4)),
            frame.size() - 4);
        EXPECT_EQ(PairingMessages::decode(std::span(frame).subspan(4)), message);
    }
}

// Each refused text is a valid desktop hello with exactly one thing changed, so the refusal can
// only come from that change.
TEST(PairingMessages, ReadersRefuseAnythingOutsideTheirForm) {
    const Json hello = PairingMessages::toJson(DesktopPairingHello{session, keysFrom(11)});
    const auto changed = [&](const std::function<void(Json&)>& change) {
        Json copy = hello;
        change(copy);
        return JsonWriter::platformStyle(copy);
    };
    std::string offCurve = hello.at("identityKey").get<std::string>();
    const std::string key = offCurve;
    // Flipping one base64 character to a value it did not hold guarantees the key text differs;
    // per the comment below, the result is off the curve.
    offCurve[40] = offCurve[40] == 'A' ? 'B' : 'A';
    const std::string refused[] = {
        "",
        "[]",
        changed([](Json& json) { json["extra"] = 1; }),
        changed([](Json& json) { json.erase("tlsKey"); }),
        changed([](Json& json) { json["version"] = "kavri.private-beta-pairing.v2"; }),
        changed([](Json& json) { json["frameType"] = "desktop_pairing_goodbye"; }),
        changed([](Json& json) { json["sessionId"] = "00112233445566778899AABBCCDDEEFF"; }),
        changed([](Json& json) { json["tlsKey"] = json["identityKey"]; }),      // two equal keys
        changed([&](Json& json) { json["identityKey"] = offCurve; }),           // off curve
        changed([&](Json& json) { json["identityKey"] = key.substr(0, 84); }),  // too short
        changed([](Json& json) { json["sessionId"] = 7; }),
        R"({"frameType":"mobile_pairing_hello","version":"kavri.private-beta-pairing.v1"})",
        R"({"frameType":"desktop_pairing_refused","reason":"no such","version":"kavri.private-beta-pairing.v1"})",
        R"({"frameType":"mobile_pairing_confirmation","signature":"","transcriptSha256":")" +
            std::string(64, 'a') + R"(","version":"kavri.private-beta-pairing.v1"})",
        std::string(PairingMessages::maximumMessageBytes + 1, ' '),
    };
    for (const auto& text : refused) {
        // Traces only the first 120 characters, because the last case is over 16,384 spaces long.
        SCOPED_TRACE(text.substr(0, 120));
        EXPECT_EQ(wireCase([&] { PairingMessages::decode(bytesOf(text)); }),
                  WireCase::invalidMessage);
    }

    // encode refuses as CompanionBackendError a name with a line break and a 129-character name;
    // decode's refusals above are wire errors instead.
    const MobilePairingHello badName{session, "line\nbreak", keysFrom(21)};
    EXPECT_THROW(PairingMessages::encode(badName), CompanionBackendError);
    const MobilePairingHello longName{session, std::string(129, 'n'), keysFrom(21)};
    EXPECT_THROW(PairingMessages::encode(longName), CompanionBackendError);
}

TEST(PairingMessages, FramesAnnounceOneToSixteenKibibytes) {
    const std::array<std::uint8_t, 4> empty{0, 0, 0, 0};
    // The prefix reads most significant byte first: 0x00 0x00 0x40 0x00 is 16,384, the largest
    // admitted, and 0x40 0x01 is 16,385.
    const std::array<std::uint8_t, 4> largest{0, 0, 0x40, 0x00};
    const std::array<std::uint8_t, 4> tooLarge{0, 0, 0x40, 0x01};
    // The all-ones prefix, 4,294,967,295, must be refused as invalidFrame as well.
    const std::array<std::uint8_t, 4> huge{0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(wireCase([&] { PairingMessages::announcedBytes(empty); }), WireCase::invalidFrame);
    EXPECT_EQ(PairingMessages::announcedBytes(largest), 16'384u);
    EXPECT_EQ(wireCase([&] { PairingMessages::announcedBytes(tooLarge); }), WireCase::invalidFrame);
    EXPECT_EQ(wireCase([&] { PairingMessages::announcedBytes(huge); }), WireCase::invalidFrame);
}

TEST(PairedPhone, KeepsTheRecordAndRefusesTheComputersOwnKeys) {
    const auto phoneKeys = keysFrom(21);
    const auto desktopKeys = keysFrom(11);
    const PairedPhone phone(session, std::string(64, 'a'), "Test phone", phoneKeys,
                            desktopKeys.deviceKeyID(), desktopKeys.tlsKeySHA256());
    EXPECT_EQ(PairedPhone::fromJSON(phone.json()), phone);
    EXPECT_EQ(phone.mobileDeviceKeyID(), pairingKeyID(phoneKeys.identity));

    // A record whose computer key identifier is the phone's own device key identifier is refused.
    EXPECT_THROW(PairedPhone(session, std::string(64, 'a'), "Test phone", phoneKeys,
                             phoneKeys.deviceKeyID(), desktopKeys.tlsKeySHA256()),
                 CompanionBackendError);
    std::string text = phone.json();
    // Only the first occurrence is changed, so the record's copies of the session no longer agree,
    // and fromJSON refuses it as invalidMessage.
    text.replace(text.find(session), session.size(), std::string(32, 'f'));  // first: the phone's
    EXPECT_EQ(wireCase([&] { PairedPhone::fromJSON(text); }), WireCase::invalidMessage);
}

}  // namespace
}  // namespace kavri::pairingmessagestest
