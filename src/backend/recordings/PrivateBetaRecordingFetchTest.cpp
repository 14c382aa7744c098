/*
 * Tests the recording fetch end to end: reading the phone's request, the sequence arithmetic,
 * sealing a chunk and the checks on each form of answer. Shared fixtures load the answer vectors
 * once and take the fetch manifest's request as the fetch_recording request used by every test.
 * The outcome() helper turns each way a read can end into a short word, so tables of raw request
 * texts can be compared as strings. Sealing is compared against stored vectors and made to refuse
 * impossible chunks. The answer constructor is then driven through a table of accepted and refused
 * forms built with the infos() and seals() helpers.
 */
#include "backend/recordings/PrivateBetaRecordingFetch.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"
#include "backend/protocol/PrivateBetaOperationRequest.hpp"
#include "backend/recordings/RecordingTestFixtures.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/testing/HexBytes.hpp"
#include "platform/testing/TestData.hpp"

namespace kavri::privatebetarecordingfetchtest {
namespace {

using Fetch = PrivateBetaRecordingFetch;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::system_clock;
using recordingtesting::bytesOf;
using recordingtesting::pcm;

// Function-local static: the JSON file is read on the first call only, and every later call and
// test shares the same parsed value.
const Json& vectors() {
    static const Json loaded = testing::testDataJson("recordings/answer-vectors.json");
    return loaded;
}

// Built once from the vectors' fetchManifest entry; its request is the one fetch_recording request
// the tests pass to the reader and to sealing.
const PrivateBetaAnalysisManifest& fetchManifest() {
    static const PrivateBetaAnalysisManifest manifest =
        recordingtesting::manifestOf(vectors()["fetchManifest"]);
    return manifest;
}

const PrivateBetaOperationRequest& fetchRequest() {
    return fetchManifest().request();
}

// Maps each ending to a word: the chunk number as decimal text, "first" when firstChunk is null,
// "invalid" for PrivateBetaOperationError and "wire" for the strict reader's error. Any other
// exception escapes and fails the test.
std::string outcome(const std::string& text,
                    const PrivateBetaOperationRequest& request = fetchRequest()) {
    try {
        const Fetch fetch(bytesOf(text), request);
        return fetch.firstChunk() ? std::to_string(*fetch.firstChunk()) : "first";
    } catch (const PrivateBetaOperationError&) {
        return "invalid";
    } catch (const PrivateBetaOperationWireError&) {
        return "wire";
    }
}

// Splices raw JSON text in as firstChunk so malformed numbers can be tried; for example,
// request("4095.0") sends a float literal that the reader must still accept as 4,095.
std::string request(const std::string& firstChunk) {
    return "{\"version\":\"kavri.recording-fetch.v2\",\"firstChunk\":" + firstChunk + "}";
}

// Besides the range 0 to 4,095, this shows that an integral float is an exact integer while 1.5,
// true and "7" are not. An unfinished object and a duplicated key never get past the strict
// reader, so they surface as "wire" rather than "invalid".
TEST(PrivateBetaRecordingFetchTest, ReadsTheRequest) {
    const std::pair<std::string, const char*> rows[] = {
        {request("null"), "first"},
        {request("0"), "0"},
        {request("4095"), "4095"},
        {request("4095.0"), "4095"},
        {request("4096"), "invalid"},
        {request("-1"), "invalid"},
        {request("1.5"), "invalid"},
        {request("true"), "invalid"},
        {request("\"7\""), "invalid"},
        {"{\"version\":\"kavri.recording-fetch.v1\",\"firstChunk\":null}", "invalid"},
        {"{\"version\":\"kavri.recording-fetch.v2\"}", "invalid"},
        {"{\"version\":\"kavri.recording-fetch.v2\",\"firstChunk\":null,\"x\":1}", "invalid"},
        {"[]", "invalid"},
        {"{\"version\":\"kavri.recording-fetch.v2\",\"firstChunk\":null", "wire"},
        {"{\"firstChunk\":1,\"firstChunk\":2,\"version\":\"kavri.recording-fetch.v2\"}", "wire"},
    };
    for (const auto& [text, expected] : rows) EXPECT_EQ(outcome(text), expected) << text;
}

TEST(PrivateBetaRecordingFetchTest, SizeIsRefusedBeforeParsing) {
    // Spaces inserted after the opening brace keep the JSON valid and pad it to exactly 1,024
    // bytes, so a request of exactly the limit still reads as 12.
    std::string exact = request("12");
    exact.insert(1, Fetch::maximumPlaintextBytes - exact.size(), ' ');
    ASSERT_EQ(exact.size(), 1'024u);
    EXPECT_EQ(outcome(exact), "12");
    // Both strings are unparseable, yet 1,025 bytes give "invalid" while 1,024 give "wire": the
    // size test runs before the parser ever sees the text.
    EXPECT_EQ(outcome(std::string(1'025, '{')), "invalid");
    EXPECT_EQ(outcome(std::string(1'024, '{')), "wire");
}

TEST(PrivateBetaRecordingFetchTest, OnlyAFetchOperationCarriesTheRequest) {
    // The plaintext is valid; only the request's stage changes, and that alone makes the read
    // fail.
    Json json = fetchRequest().json();
    json["stage"] = "pull_changes";
    EXPECT_EQ(outcome(request("null"), PrivateBetaOperationRequest(json)), "invalid");
}

TEST(PrivateBetaRecordingFetchTest, SequencesAndCounts) {
    struct Row {
        std::optional<std::int64_t> first;
        std::int64_t count;
        IndexRange expected;
    };
    // Rows: a first chunk of 128 with 300 chunks gives 128 up to 256, a full 128; a first chunk of
    // 256 stops at the count, 300; a first chunk equal to the count, or no first chunk, gives the
    // empty range.
    const Row rows[] = {
        {256, 300, {256, 300}},      {128, 300, {128, 256}}, {300, 300, {0, 0}},
        {std::nullopt, 300, {0, 0}}, {0, 1, {0, 1}},
    };
    for (const auto& row : rows) EXPECT_EQ(Fetch(row.first).sequences(row.count), row.expected);
    EXPECT_EQ(Fetch(std::nullopt).heldBefore(), 0);
    EXPECT_EQ(Fetch(256).heldBefore(), 256);
    EXPECT_EQ(Fetch::heldAfter(255), 256);
    EXPECT_THROW(Fetch(4096), PrivateBetaOperationError);
    EXPECT_THROW(Fetch(-1), PrivateBetaOperationError);
    // Reading a null firstChunk gives the same value as building one without a first chunk.
    EXPECT_EQ(Fetch(bytesOf(request("null")), fetchRequest()), Fetch(std::nullopt));
}

// The key, PCM seed, sequence and expected digest, head and tail all come from the vector file
// rather than from the code under test.
TEST(PrivateBetaRecordingFetchTest, ChunkSealedToTheIndependentVector) {
    const Bytes key = testing::hexBytes(vectors()["requestKey"]);
    const auto& big = vectors()["sealedChunk"];
    const Bytes sealed =
        privateBetaSealFetchedChunk(pcm(960'000, big["pcmSeed"].get<int>()),
                                    big["sequence"].get<std::int64_t>(), fetchRequest(), key);
    // 960,000 PCM bytes plus the 16-byte tag.
    ASSERT_EQ(sealed.size(), 960'016u);
    EXPECT_EQ(Sha256::hexDigest({reinterpret_cast<const char*>(sealed.data()), sealed.size()}),
              big["sha256"].get<std::string>());
    EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 32), testing::hexBytes(big["head"]));
    EXPECT_EQ(Bytes(sealed.end() - 32, sealed.end()), testing::hexBytes(big["tail"]));
    // The same chunk seals to the same bytes every time.
    EXPECT_EQ(privateBetaSealFetchedChunk(pcm(960'000, 5), 5, fetchRequest(), key), sealed);

    // A 6-byte chunk is small enough to compare the whole sealed output, ciphertext and tag, byte
    // for byte.
    const auto& small = vectors()["sealedSmallChunk"];
    EXPECT_EQ(
        privateBetaSealFetchedChunk(pcm(6, small["pcmSeed"].get<int>()),
                                    small["sequence"].get<std::int64_t>(), fetchRequest(), key),
        testing::hexBytes(small["sealed"]));
}

TEST(PrivateBetaRecordingFetchTest, SealingRefusesWhatTheChunkCannotBe) {
    // Any 32-byte key will do here; each call below breaks a single rule: odd length 7, 960,002
    // bytes over the maximum, sequence 4,096, empty PCM, a 31-byte key, and another stage.
    const Bytes key(32, 1);
    EXPECT_THROW(privateBetaSealFetchedChunk(pcm(7, 0), 0, fetchRequest(), key),
                 PrivateBetaOperationError);
    EXPECT_THROW(privateBetaSealFetchedChunk(pcm(960'002, 0), 0, fetchRequest(), key),
                 PrivateBetaOperationError);
    EXPECT_THROW(privateBetaSealFetchedChunk(pcm(2, 0), 4'096, fetchRequest(), key),
                 PrivateBetaOperationError);
    EXPECT_THROW(privateBetaSealFetchedChunk({}, 0, fetchRequest(), key),
                 PrivateBetaOperationError);
    EXPECT_THROW(privateBetaSealFetchedChunk(pcm(2, 0), 0, fetchRequest(), Bytes(31, 1)),
                 PrivateBetaOperationError);
    Json other = fetchRequest().json();
    other["stage"] = "pull_changes";
    EXPECT_THROW(privateBetaSealFetchedChunk(pcm(2, 0), 0, PrivateBetaOperationRequest(other), key),
                 PrivateBetaOperationError);
}

// Builds count entries numbered from firstSequence, all with the same byteCount. The digest of 64
// 'a' characters is well-formed lower-case hex, so only the numbering and sizes are under test.
std::vector<PrivateBetaFetchedChunkInfo> infos(std::size_t count, std::int64_t byteCount = 2,
                                               std::int64_t firstSequence = 0) {
    std::vector<PrivateBetaFetchedChunkInfo> list;
    for (std::size_t i = 0; i < count; ++i)
        list.emplace_back(firstSequence + static_cast<std::int64_t>(i), byteCount,
                          std::string(64, 'a'));
    return list;
}

// Like infos(): seals numbered from first, each with a well-formed placeholder digest of 64 'b'
// characters.
std::vector<PrivateBetaFetchedChunkSeal> seals(std::int64_t first, std::size_t count) {
    std::vector<PrivateBetaFetchedChunkSeal> list;
    for (std::size_t i = 0; i < count; ++i)
        list.emplace_back(first + static_cast<std::int64_t>(i), std::string(64, 'b'));
    return list;
}

TEST(PrivateBetaRecordingFetchTest, AnswerForms) {
    struct Row {
        const char* name;
        std::optional<std::int64_t> first;
        std::optional<Bytes> record;
        std::optional<std::vector<PrivateBetaFetchedChunkInfo>> recording;
        std::vector<PrivateBetaFetchedChunkSeal> chunks;
        bool accepted;
    };
    // seals(10, 3) gives 10, 11, 12; moving the last entry to 13 leaves a gap, 10, 11, 13.
    auto withGap = seals(10, 3);
    withGap[2].sequence = 13;
    auto upper = seals(10, 2);
    // An upper-case first digit breaks only the lower-case digest rule.
    upper[1].ciphertextSHA256[0] = 'B';
    auto startingAtOne = infos(2, 2, 1);
    // Each bound is tried at its limit and one step past it, such as 11,000,000 and 11,000,001
    // record bytes or 128 and 129 seals, and each form carries parts belonging to the other form.
    const Row rows[] = {
        {"largest record", std::nullopt, Bytes(11'000'000, 1), infos(1), {}, true},
        {"record too large", std::nullopt, Bytes(11'000'001, 1), infos(1), {}, false},
        {"empty record", std::nullopt, Bytes(), infos(1), {}, false},
        {"no record", std::nullopt, std::nullopt, infos(1), {}, false},
        {"4,096 chunks", std::nullopt, Bytes(1, 1), infos(4'096), {}, true},
        {"4,097 chunks", std::nullopt, Bytes(1, 1), infos(4'097), {}, false},
        {"no chunk list", std::nullopt, Bytes(1, 1), std::nullopt, {}, false},
        {"empty chunk list", std::nullopt, Bytes(1, 1), infos(0), {}, false},
        {"list starting at 1", std::nullopt, Bytes(1, 1), startingAtOne, {}, false},
        {"byteCount 0", std::nullopt, Bytes(1, 1), infos(1, 0), {}, false},
        {"byteCount 1", std::nullopt, Bytes(1, 1), infos(1, 1), {}, false},
        {"byteCount 960,000", std::nullopt, Bytes(1, 1), infos(1, 960'000), {}, true},
        {"byteCount 960,001", std::nullopt, Bytes(1, 1), infos(1, 960'001), {}, false},
        {"seal in a first answer", std::nullopt, Bytes(1, 1), infos(1), seals(0, 1), false},
        {"128 seals", 10, std::nullopt, std::nullopt, seals(10, 128), true},
        {"129 seals", 10, std::nullopt, std::nullopt, seals(10, 129), false},
        {"no seal", 10, std::nullopt, std::nullopt, {}, false},
        {"seals from k + 1", 10, std::nullopt, std::nullopt, seals(11, 2), false},
        {"gap in the seals", 10, std::nullopt, std::nullopt, withGap, false},
        {"upper-case digest", 10, std::nullopt, std::nullopt, upper, false},
        {"later answer with a record", 10, Bytes(1, 1), std::nullopt, seals(10, 1), false},
        {"later answer with a list", 10, std::nullopt, infos(1), seals(10, 1), false},
    };
    const auto at = Clock::now();
    for (const auto& row : rows) {
        // A row counts as refused only when construction throws PrivateBetaOperationError; any
        // other exception escapes and fails the test.
        bool accepted = true;
        try {
            PrivateBetaRecordingFetched(fetchManifest(), row.first, row.record, row.recording,
                                        row.chunks, at);
        } catch (const PrivateBetaOperationError&) {
            accepted = false;
        }
        EXPECT_EQ(accepted, row.accepted) << row.name;
    }
}

TEST(PrivateBetaRecordingFetchTest, AnswerOnlyForAFetchOperation) {
    // The manifest comes from another vectors file and is not for fetch_recording, so an otherwise
    // well-formed first answer must be refused.
    const auto copy = recordingtesting::manifestOf(
        testing::testDataJson("protocol/sealed-operation-vectors.json")["copy"]["manifest"]);
    EXPECT_THROW(
        PrivateBetaRecordingFetched(copy, std::nullopt, Bytes(1, 1), infos(1), {}, Clock::now()),
        PrivateBetaOperationError);
}

TEST(PrivateBetaRecordingFetchTest, ChunkInfoMeasuresThePcm) {
    // Expects byteCount 4 and a digest taken over the four literal bytes written below, which the
    // fixture's pcm(4, 0) must produce.
    const PrivateBetaFetchedChunkInfo info(3, pcm(4, 0));
    EXPECT_EQ(info, PrivateBetaFetchedChunkInfo(
                        3, 4, Sha256::hexDigest(std::string_view("\x00\x07\x0e\x15", 4))));
}

}  // namespace
}  // namespace kavri::privatebetarecordingfetchtest
