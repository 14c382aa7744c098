// The plaintexts of the recording answers, byte for byte against independently written vectors,
// and the envelope rules every answer shares.

#include "backend/recordings/PrivateBetaRecordingAnswer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"
#include "backend/recordings/PrivateBetaProblemReportPart.hpp"
#include "backend/recordings/PrivateBetaRecordingCopyReceipt.hpp"
#include "backend/recordings/PrivateBetaRecordingFetch.hpp"
#include "backend/recordings/PrivateBetaRecordingRecord.hpp"
#include "backend/recordings/RecordingTestFixtures.hpp"
#include "platform/testing/HexBytes.hpp"
#include "platform/testing/TestData.hpp"

namespace kavri::privatebetarecordinganswertest {
namespace {

using Clock = std::chrono::system_clock;
using Bytes = std::vector<std::uint8_t>;
using recordingtesting::manifestOf;
using recordingtesting::pcm;

// Parsed once and shared by every test.
const Json& vectors() {
    static const Json loaded = testing::testDataJson("recordings/answer-vectors.json");
    return loaded;
}

// The parsed time is dereferenced without a check, so the text must be a valid UTC time.
Clock::time_point timeOf(const std::string& text) {
    return *PrivateBetaOperationUTC::date(text);
}

// 0.9 ms past the vectors' answer time: the answer must say the whole millisecond before it.
const Clock::time_point answerTime =
    timeOf(vectors()["createdAtUtc"].get<std::string>()) + std::chrono::microseconds(900);

// The copy receipt takes its manifest from the sealed-operation vectors, not from the answer
// vectors.
PrivateBetaAnalysisManifest copyManifest() {
    return manifestOf(
        testing::testDataJson("protocol/sealed-operation-vectors.json")["copy"]["manifest"]);
}

// The answer vectors' manifests must hash to their recorded digests before any plaintext built on
// them can match.
TEST(PrivateBetaRecordingAnswerTest, ManifestsOfTheVectorsHaveTheirDigests) {
    EXPECT_EQ(manifestOf(vectors()["fetchManifest"]).manifestSHA256(),
              vectors()["fetchManifestSha256"].get<std::string>());
    EXPECT_EQ(manifestOf(vectors()["problemManifest"]).manifestSHA256(),
              vectors()["problemManifestSha256"].get<std::string>());
}

TEST(PrivateBetaRecordingAnswerTest, CopyReceiptBytes) {
    const std::string recordBytes = testing::testDataBytes("recordings/record-full.json");
    const auto manifest = copyManifest();
    const PrivateBetaRecordingRecord record(
        {reinterpret_cast<const std::uint8_t*>(recordBytes.data()), recordBytes.size()},
        manifest.request());
    const PrivateBetaRecordingCopyReceipt receipt(manifest, &record, answerTime);
    EXPECT_EQ(receipt.plaintext(), vectors()["receiptPlaintext"].get<std::string>());
    // A receipt without a record still carries a record digest and has its own plaintext vector.
    const PrivateBetaRecordingCopyReceipt deleted(manifest, nullptr, answerTime);
    EXPECT_EQ(deleted.recordingRecordSHA256(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(deleted.plaintext(), vectors()["deletedReceiptPlaintext"].get<std::string>());
}

TEST(PrivateBetaRecordingAnswerTest, FetchAnswerBytes) {
    const auto manifest = manifestOf(vectors()["fetchManifest"]);
    std::vector<PrivateBetaFetchedChunkInfo> recording;
    int seed = 0;
    // The running count serves both as the chunk info's first argument and as the pcm seed, one
    // chunk per vector size.
    for (const auto& size : vectors()["fetchedChunkSizes"]) {
        recording.emplace_back(seed, pcm(size.get<std::size_t>(), seed));
        ++seed;
    }
    const PrivateBetaRecordingFetched first(manifest, std::nullopt,
                                            testing::hexBytes(vectors()["fetchedRecord"]),
                                            recording, {}, answerTime);
    const std::string firstText = first.plaintext();
    EXPECT_EQ(firstText, vectors()["fetchFirstPlaintext"].get<std::string>());
    // The record's Base64 begins with "+/+/", so this checks that "/" is written bare.
    EXPECT_NE(firstText.find("\"record\":\"+/+/"), std::string::npos);
    // No backslash at all: nothing in this answer is written escaped.
    EXPECT_EQ(firstText.find('\\'), std::string::npos);
    // A second call must give the same bytes.
    EXPECT_EQ(first.plaintext(), firstText);

    const Bytes key = testing::hexBytes(vectors()["requestKey"]);
    std::vector<PrivateBetaFetchedChunkSeal> seals;
    // Chunks 128 and 129 are sealed with the request key; each seal takes the digest of the sealed
    // bytes through a chunk info built on them.
    for (std::int64_t i = 0; i < 2; ++i) {
        const auto size = vectors()["fetchedChunkSizes"][static_cast<std::size_t>(i)];
        const Bytes sealed = privateBetaSealFetchedChunk(pcm(size.get<std::size_t>(), 128 + i),
                                                         128 + i, manifest.request(), key);
        seals.emplace_back(128 + i, PrivateBetaFetchedChunkInfo(0, sealed).sha256);
    }
    const PrivateBetaRecordingFetched later(manifest, 128, std::nullopt, std::nullopt, seals,
                                            answerTime);
    EXPECT_EQ(later.plaintext(), vectors()["fetchLaterPlaintext"].get<std::string>());
}

// The two-flag form: not recording, jobs busy.
TEST(PrivateBetaRecordingAnswerTest, ProblemReportBytes) {
    const auto manifest = manifestOf(vectors()["problemManifest"]);
    const PrivateBetaProblemReportPart part(manifest, "Kavri", "0.1.0 (abc)",
                                            Json::parse(vectors()["problemFacts"].dump()), false,
                                            true, answerTime);
    EXPECT_EQ(part.plaintext(), vectors()["problemPlaintext"].get<std::string>());
}

// An answer whose own fields hold envelope keys: the envelope's values win.
class ClashingAnswer : public PrivateBetaRecordingAnswer {
  public:
    std::string_view answerVersion() const override { return "kavri.test-answer.v1"; }
    const std::string& requestID() const override { return requestID_; }
    const std::string& recordingID() const override { return recordingID_; }
    const std::string& manifestSHA256() const override { return digest_; }
    // 7 ms plus 999 microseconds is cut, not rounded, to .007.
    UtcMilliseconds createdAt() const override {
        return PrivateBetaOperationUTC::canonical(timeOf("2025-03-01T11:00:00.007Z") +
                                                  std::chrono::microseconds(999));
    }
    Json answerFields() const override {
        // "version" and "createdAtUtc" clash with envelope keys; "Alpha" sorts before the
        // lower-case keys in byte order, its inner keys sort x before y, and "a/b" must stay bare.
        return Json::object({{"version", "mine"},
                             {"createdAtUtc", "never"},
                             {"zeta", Json::array({"a/b", 1, true, nullptr})},
                             {"Alpha", Json::object({{"y", 1}, {"x", "\u00e6\n"}})}});
    }

  private:
    // Fixed identifiers of the lengths the envelope describes: 32, 32 and 64 digits.
    std::string requestID_ = std::string(32, '1');
    std::string recordingID_ = std::string(32, '2');
    std::string digest_ = std::string(64, '3');
};

TEST(PrivateBetaRecordingAnswerTest, EnvelopeWinsAndBytesAreCompactAndSorted) {
    // No spaces, æ written as it is, the newline escaped, and the envelope's version and time in
    // place of the answer's own.
    EXPECT_EQ(
        ClashingAnswer().plaintext(),
        "{\"Alpha\":{\"x\":\"\u00e6\\n\",\"y\":1},\"createdAtUtc\":\"2025-03-01T11:00:00.007Z\","
        "\"manifestSha256\":\"" +
            std::string(64, '3') + "\",\"recordingId\":\"" + std::string(32, '2') +
            "\",\"requestId\":\"" + std::string(32, '1') +
            "\",\"version\":\"kavri.test-answer.v1\",\"zeta\":[\"a/b\",1,true,null]}");
}

}  // namespace
}  // namespace kavri::privatebetarecordinganswertest
