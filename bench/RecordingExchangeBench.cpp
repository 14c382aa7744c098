// The recording exchange against its floors, side by side in one run:
// - reading a 12 MiB recording record (16 revisions of short segments) against nlohmann's parse
//   of the same bytes, one JSON tree at a time;
// - sealing and hashing the 128 chunks of one fetch operation (960,000 bytes each) against a
//   plain OpenSSL AES-256-GCM seal plus SHA-256 of the same bytes, one chunk in memory at a time.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchOperationRequest.hpp"
#include "backend/protocol/PrivateBetaOperationCrypto.hpp"
#include "backend/protocol/PrivateBetaOperationRequest.hpp"
#include "backend/recordings/PrivateBetaRecordingFetch.hpp"
#include "backend/recordings/PrivateBetaRecordingRecord.hpp"
#include "platform/crypto/Sha256.hpp"

namespace kavri::recordingexchangebench {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Revision 0 has no parent, and its segments leave editState and sourceSequences null. Each later
// revision names the previous one as parent ("rev.3" has parent "rev.2"), marks every segment
// "kept", and points each segment i at source sequence i.
Json revision(int index, int segments) {
    Json r = Json::object();
    r["revisionId"] = "rev." + std::to_string(index);
    r["recordingId"] = std::string(32, '2');
    r["parentRevisionId"] = index == 0 ? Json(nullptr) : Json("rev." + std::to_string(index - 1));
    for (const char* key : {"engineId", "engineVersion", "backend", "modelSha256", "decoding",
                            "locale", "createdAtUtc", "maker"})
        r[key] = nullptr;
    r["module"] = "kavri-inference";
    r["input"] = "original";
    r["sampleRateHz"] = 16'000;
    r["totalSamples"] = 57'600'000;
    Json list = Json::array();
    // Each segment covers 8,000 samples: segment 3, for example, runs from 24,000 to 31,999.
    for (int i = 0; i < segments; ++i) {
        list.push_back({{"sequence", i},
                        {"startSample", i * 8'000},
                        {"endSample", i * 8'000 + 7'999},
                        {"text", "and then we talked about the plans"},
                        {"editState", index == 0 ? Json(nullptr) : Json("kept")},
                        {"sourceSequences", index == 0 ? Json(nullptr) : Json::array({i})}});
    }
    r["segments"] = std::move(list);
    // A single language run spans all 57,600,000 samples given as totalSamples.
    r["languageRuns"] =
        Json::array({{{"startSample", 0}, {"endSample", 57'600'000}, {"language", "Danish"}}});
    return r;
}

// The largest record of 16 equal revisions below the 12 MiB bound.
std::string largeRecord() {
    // Builds the whole record with the given segment count in each of the 16 revisions and returns
    // nlohmann's compact text.
    auto build = [](int segments) {
        Json record = Json::object();
        record["version"] = "kavri.recording-record.v1";
        record["recordingId"] = std::string(32, '2');
        record["startedAtUtc"] = "2025-03-01T09:00:00.000Z";
        record["endedAtUtc"] = "2025-03-01T10:00:00.000Z";
        record["title"] = "Planning";
        record["archived"] = false;
        record["gaps"] = Json::array();
        Json revisions = Json::array();
        for (int i = 0; i < 16; ++i) revisions.push_back(revision(i, segments));
        record["transcriptRevisions"] = std::move(revisions);
        record["speakers"] = nullptr;
        record["outlines"] = Json::array();
        record["origin"] = nullptr;
        record["recordingLeftOut"] = false;
        record["audioInput"] = "original";
        return record.dump();
    };
    // Going from one segment to two adds one segment to each of the 16 revisions, so perSegment is
    // the cost of one more segment count across the whole record.
    const std::size_t perSegment = build(2).size() - build(1).size();
    // Fills the room left above the empty record. For instance, with a 12,582,912-byte bound, a
    // 10,000-byte empty record and 3,200 bytes per step, (12,582,912 - 10,000) / 3,200 gives 3,929
    // segments.
    int segments =
        static_cast<int>((PrivateBetaRecordingRecord::maximumBytes - build(0).size()) / perSegment);
    std::string bytes = build(segments);
    // Longer numbers further on make segments grow; step back until the record fits.
    while (bytes.size() > PrivateBetaRecordingRecord::maximumBytes) bytes = build(segments -= 16);
    return bytes;
}

// Built once, so the size search and its repeated dumps happen before any timing.
const std::string& recordBytes() {
    static const std::string bytes = largeRecord();
    return bytes;
}

// The floor: the same bytes parsed into a generic tree, with nothing checked.
void BM_NlohmannParseRecord(benchmark::State& state) {
    const std::string& bytes = recordBytes();
    for (auto _ : state) {
        nlohmann::json tree = nlohmann::json::parse(bytes);
        benchmark::DoNotOptimize(tree);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_ReadRecordingRecord(benchmark::State& state) {
    const std::string& bytes = recordBytes();
    // The record is read under a "copy_recording" request; the timed loop only builds the record
    // and reads its digest.
    const PrivateBetaOperationRequest request(bench::operationRequestJson("copy_recording"));
    // A view over the string's characters, so each iteration reads the same bytes without copying
    // them.
    const std::span<const std::uint8_t> plaintext(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    for (auto _ : state) {
        PrivateBetaRecordingRecord record(plaintext, request);
        benchmark::DoNotOptimize(record.sha256Hex().data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
    // Fixed at 16 to match the revision count in largeRecord's build.
    state.counters["revisions"] = 16;
}

constexpr std::int64_t chunkCount = PrivateBetaRecordingFetch::chunksPerOperation;
constexpr std::size_t chunkBytes = PrivateBetaRecordingFetch::maximumChunkBytes;

// One chunk's PCM, refilled in place for each sequence.
void fill(Bytes& pcm, std::int64_t sequence) {
    // Byte i becomes (i * 13 + sequence) mod 256; for sequence 2 the first bytes are 2, 15 and 28,
    // so each chunk's plaintext differs.
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<std::uint8_t>(i * 13 + static_cast<std::size_t>(sequence));
}

// Counts plaintext bytes only, leaving out tags and digests, so the two sealing benchmarks report
// the same total.
void reportChunks(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * chunkCount *
                            static_cast<std::int64_t>(chunkBytes));
}

void BM_PlainSealAndDigest(benchmark::State& state) {
    const PrivateBetaOperationRequest request(bench::operationRequestJson("fetch_recording"));
    const Bytes key(32, 0x42);
    // The 16 extra bytes of sealed hold the GCM tag after the ciphertext.
    Bytes pcm(chunkBytes), sealed(chunkBytes + 16);
    unsigned char digest[EVP_MAX_MD_SIZE];
    // One context serves every chunk; EVP_EncryptInit_ex with the cipher, key and nonce sets it up
    // again for each chunk.
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        for (std::int64_t sequence = 0; sequence < chunkCount; ++sequence) {
            // Refilling and building the nonce and AAD happen with the timer paused, so only the
            // cipher and digest calls are timed.
            state.PauseTiming();
            fill(pcm, sequence);
            const auto nonce = PrivateBetaOperationCrypto::fetchedChunkNonce(sequence);
            const auto aad = PrivateBetaOperationCrypto::fetchedChunkAAD(
                request, sequence, static_cast<std::int64_t>(chunkBytes));
            state.ResumeTiming();
            int written = 0, last = 0;
            unsigned int digestLength = 0;
            bool ok = EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(),
                                         nonce.data()) == 1;
            // A null output buffer makes this update feed the additional authenticated data to GCM
            // instead of encrypting it.
            ok = ok && EVP_EncryptUpdate(context, nullptr, &written, aad.data(),
                                         static_cast<int>(aad.size())) == 1;
            ok = ok && EVP_EncryptUpdate(context, sealed.data(), &written, pcm.data(),
                                         static_cast<int>(pcm.size())) == 1;
            // Finalising writes at sealed.data() + written, directly after the ciphertext.
            ok = ok && EVP_EncryptFinal_ex(context, sealed.data() + written, &last) == 1;
            // The tag goes into the last 16 bytes, at offset chunkBytes.
            ok = ok && EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16,
                                           sealed.data() + chunkBytes) == 1;
            // The digest covers the ciphertext and its tag together, all chunkBytes + 16 bytes.
            ok = ok && EVP_Digest(sealed.data(), sealed.size(), digest, &digestLength, EVP_sha256(),
                                  nullptr) == 1;
            // Each step runs only if the ones before it succeeded, so the first failure skips the
            // rest, and the throw ends the benchmark.
            if (!ok) throw std::runtime_error("the plain seal failed");
            benchmark::DoNotOptimize(digest);
        }
    }
    EVP_CIPHER_CTX_free(context);
    reportChunks(state);
}

// Uses the same request, key and plaintext as the plain version; the digest is taken through
// PrivateBetaFetchedChunkInfo, and the seal record built from it is kept live.
void BM_SealFetchedChunks(benchmark::State& state) {
    const PrivateBetaOperationRequest request(bench::operationRequestJson("fetch_recording"));
    const Bytes key(32, 0x42);
    Bytes pcm(chunkBytes);
    for (auto _ : state) {
        for (std::int64_t sequence = 0; sequence < chunkCount; ++sequence) {
            state.PauseTiming();
            fill(pcm, sequence);
            state.ResumeTiming();
            const Bytes sealed = privateBetaSealFetchedChunk(pcm, sequence, request, key);
            const PrivateBetaFetchedChunkSeal seal(
                sequence, PrivateBetaFetchedChunkInfo(sequence, sealed).sha256);
            benchmark::DoNotOptimize(seal.ciphertextSHA256.data());
        }
    }
    reportChunks(state);
}

// All four measure wall time, with paused stretches left out.
BENCHMARK(BM_NlohmannParseRecord)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadRecordingRecord)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainSealAndDigest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SealFetchedChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kavri::recordingexchangebench
