/*
 * Tests the recording record reader against one manifest that declares a record and one that does
 * not, using the sealed-operation vectors. One test walks a list of single changes to a valid
 * object, each expected to be refused, and then reads the unchanged object; another shows that a
 * manifest without a record refuses even an object matched to it.
 */
#include "backend/protocol/PrivateBetaEncryptedRecordingRecord.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/protocol/OperationRecordReading.hpp"
#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"
#include "backend/protocol/testing/WireRecordTesting.hpp"
#include "platform/testing/HexBytes.hpp"
#include "platform/testing/TestData.hpp"
#include "platform/text/Base64.hpp"

namespace kavri::privatebetaencryptedrecordingrecordtest {
namespace {

using testing::expectChanges;
using testing::PayloadChange;
using testing::refusesMessage;

using Bytes = std::vector<std::uint8_t>;

const PrivateBetaAnalysisManifest& withRecord() {
    return testing::manifestWithRecordingRecord();
}

const PrivateBetaAnalysisManifest& withoutRecord() {
    return testing::manifestWithoutRecordingRecord();
}

// The sealed record that the copy manifest declares.
Bytes sealedRecord() {
    const Json vectors = testing::testDataJson("protocol/sealed-operation-vectors.json");
    // The vectors hold the sealed bytes as hex under the copy case.
    return testing::hexBytes(vectors["copy"]["recordingRecordSealed"].get<std::string>());
}

Json recordJSON() {
    const Bytes sealed = sealedRecord();
    // Every member matches the manifest that declares a record, so this object reads as given.
    return {{"version", "kavri.private-beta-operation.v1"},
            {"frameType", "recording_record"},
            {"requestId", withRecord().request().requestID()},
            {"manifestSha256", withRecord().manifestSHA256()},
            {"ciphertext", base64Encode(sealed)},
            {"ciphertextSha256", operationrecord::sha256Hex(sealed)}};
}

TEST(PrivateBetaEncryptedRecordingRecordTest, ReaderRefusalsInOrder) {
    const std::string text = base64Encode(sealedRecord());
    const std::vector<PayloadChange> changes = {
        {"as given", [](Json&) {}, true},
        {"a seventh key", [](Json& j) { j["sequence"] = 0; }},
        {"the envelope's version",
         [](Json& j) { j["version"] = "kavri.private-beta-operation-wire.v1"; }},
        {"frame type chunk", [](Json& j) { j["frameType"] = "chunk"; }},
        {"another request", [](Json& j) { j["requestId"] = std::string(32, 'a'); }},
        {"another manifest digest", [](Json& j) { j["manifestSha256"] = std::string(64, 'a'); }},
        {"ciphertext with a line break",
         [&](Json& j) { j["ciphertext"] = text.substr(0, 20) + "\n" + text.substr(20); }},
        {"ciphertext without padding",
         [&](Json& j) { j["ciphertext"] = text.substr(0, text.find('=')); }},
        {"ciphertext with non-zero padding bits",
         [&](Json& j) {
             // A canonical encoding leaves the padding bits of the last character before '=' at
             // zero; adding one sets the lowest of them, for example 'A' (value 0) becomes 'B'
             // (value 1), so the text keeps its length but is no longer canonical.
             std::string spelled = text;
             const auto last = spelled.find('=') - 1;
             spelled[last] = spelled[last] == 'A' ? 'B' : static_cast<char>(spelled[last] + 1);
             j["ciphertext"] = spelled;
         }},
        {"one byte more",
         [](Json& j) {
             // The digest is recomputed for the longer bytes, so only the declared byte count can
             // refuse this one.
             Bytes longer = sealedRecord();
             longer.push_back(0);
             j["ciphertext"] = base64Encode(longer);
             j["ciphertextSha256"] = operationrecord::sha256Hex(longer);
         }},
        {"digest in capitals",
         [](Json& j) {
             // Capitals change only the spelling; the reader compares the member's text with the
             // declared digest exactly.
             std::string digest = j["ciphertextSha256"];
             for (char& c : digest) c = static_cast<char>(std::toupper(c));
             j["ciphertextSha256"] = digest;
         }},
        {"other bytes under the declared digest",
         [](Json& j) {
             Bytes other = sealedRecord();
             // Same length, and the digest member keeps the declared value, so only the hash of
             // the bytes themselves can refuse it.
             other[0] ^= 1;
             j["ciphertext"] = base64Encode(other);
         }},
    };
    // Every change is read against the manifest that declares a record.
    expectChanges(recordJSON(), changes, [](const Json& j) {
        return PrivateBetaEncryptedRecordingRecord(j, withRecord());
    });
    // After the refusals, the unchanged object reads back to the vector's sealed bytes and the
    // manifest's digest.
    const PrivateBetaEncryptedRecordingRecord record(recordJSON(), withRecord());
    EXPECT_EQ(record.ciphertext(), sealedRecord());
    EXPECT_EQ(record.manifestSHA256(), withRecord().manifestSHA256());
}

TEST(PrivateBetaEncryptedRecordingRecordTest, NeedsAManifestThatDeclaresARecord) {
    // Every member well formed for the transcription, whose manifest declares no record.
    Json json = recordJSON();
    // The request and manifest digest now match the record-less manifest, so only the missing
    // record descriptor is left to refuse.
    json["requestId"] = withoutRecord().request().requestID();
    json["manifestSha256"] = withoutRecord().manifestSHA256();
    EXPECT_TRUE(
        refusesMessage([&] { PrivateBetaEncryptedRecordingRecord(json, withoutRecord()); }));
    // The unaltered object, made for the other manifest, is refused as well.
    EXPECT_TRUE(
        refusesMessage([] { PrivateBetaEncryptedRecordingRecord(recordJSON(), withoutRecord()); }));
}

TEST(PrivateBetaEncryptedRecordingRecordTest, ManifestDigestIsTheIndependentVector) {
    const Json vectors = testing::testDataJson("protocol/sealed-operation-vectors.json");
    EXPECT_EQ(withRecord().manifestSHA256(), vectors["copy"]["manifestSha256"].get<std::string>());
    // The same address on two calls: the fixture hands back one stored manifest rather than a
    // fresh one each time.
    EXPECT_EQ(&withRecord().manifestSHA256(), &withRecord().manifestSHA256());
}

}  // namespace
}  // namespace kavri::privatebetaencryptedrecordingrecordtest
