// Opening the sealed chunks of a recording, each with its digest check, against a plain
// OpenSSL AES-256-GCM decrypt plus SHA-256 of the same bytes. Each chunk is sealed while the
// timer is paused and dropped after it is opened, as the operation processor receives them, so
// the peak resident size must not grow with the recording's length.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchOperationRequest.hpp"
#include "backend/protocol/PrivateBetaAnalysisChunk.hpp"
#include "backend/protocol/PrivateBetaOperationCrypto.hpp"
#include "backend/protocol/PrivateBetaOperationRequest.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/text/Base64.hpp"

namespace kavri::sealedchunksbench {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Crypto = PrivateBetaOperationCrypto;

// Each sample takes two bytes, so one chunk's plaintext is 2 × 160,000 = 320,000 bytes.
constexpr std::int64_t samplesPerChunk = 160'000;  // ten seconds at 16 kHz
// The chunk count is minutes × 960,000 / 160,000, six chunks a minute: 36 for six minutes, 360 for
// an hour.
constexpr std::int64_t samplesPerMinute = 16'000 * 60;

// One request serves every chunk of a recording, and it is bound into each chunk's AAD.
PrivateBetaOperationRequest hourRequest() {
    return PrivateBetaOperationRequest(bench::operationRequestJson("transcribe"));
}

// One arriving chunk: the payload object and the body, as the wire hands them over.
struct ArrivingChunk {
    Json payload;
    Bytes body;
};

// Makes sealed chunks one at a time on demand, reusing a single plaintext buffer, so no run holds
// the whole recording.
class Recording {
  public:
    explicit Recording(std::int64_t minutes)
        : request_(hourRequest()),
          key_(32, 0x42),
          plaintext_(static_cast<std::size_t>(2 * samplesPerChunk)),
          chunkCount_(minutes * samplesPerMinute / samplesPerChunk) {}

    std::int64_t chunkCount() const { return chunkCount_; }
    const PrivateBetaOperationRequest& request() const { return request_; }
    const Bytes& key() const { return key_; }

    // The plaintext pattern shifts with the sequence so chunks differ. Nonce and AAD come from the
    // sequence and sample range. The payload carries the AAD and ciphertext digests that the chunk
    // reader checks.
    ArrivingChunk seal(std::int64_t sequence) {
        for (std::size_t i = 0; i < plaintext_.size(); ++i) {
            plaintext_[i] = static_cast<std::uint8_t>(i * 31 + static_cast<std::size_t>(sequence));
        }
        // For example, sequence 3 covers samples 480,000 up to 640,000.
        const std::int64_t start = sequence * samplesPerChunk;
        const auto nonce = Crypto::analysisChunkNonce(sequence);
        const auto aad =
            Crypto::analysisChunkAAD(request_, sequence, start, start + samplesPerChunk);
        ArrivingChunk chunk{Json::object(),
                            Crypto::sealCiphertextThenTag(plaintext_, key_, nonce, aad)};
        chunk.payload["version"] = "kavri.private-beta-operation.v1";
        chunk.payload["frameType"] = "chunk";
        chunk.payload["requestId"] = request_.requestID();
        chunk.payload["sequence"] = sequence;
        chunk.payload["startSample"] = start;
        chunk.payload["endSample"] = start + samplesPerChunk;
        chunk.payload["nonce"] = base64Encode(nonce);
        chunk.payload["aeadAadSha256"] = Sha256::hexDigest(
            std::string_view(reinterpret_cast<const char*>(aad.data()), aad.size()));
        chunk.payload["ciphertextSha256"] = Sha256::hexDigest(
            std::string_view(reinterpret_cast<const char*>(chunk.body.data()), chunk.body.size()));
        return chunk;
    }

  private:
    PrivateBetaOperationRequest request_;
    Bytes key_;
    Bytes plaintext_;
    std::int64_t chunkCount_;
};

double peakResidentMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The bytes count is iterations × chunks × 320,000, which is 115.2 MB per iteration for an hour.
// ru_maxrss is in kilobytes on Linux, so dividing by 1024 gives MiB.
void report(benchmark::State& state, const Recording& recording) {
    state.SetBytesProcessed(state.iterations() * recording.chunkCount() * 2 * samplesPerChunk);
    state.counters["peakRSS_MiB"] = peakResidentMiB();
}

// Sealing runs with the timer paused. The timed part is building the chunk from its payload,
// rebuilding the AAD and opening the body into pcm.
void BM_OpenSealedChunks(benchmark::State& state) {
    Recording recording(state.range(0));
    // One buffer for the whole run, as the operation processor keeps it from chunk to chunk.
    SecretBytes pcm;
    for (auto _ : state) {
        for (std::int64_t sequence = 0; sequence < recording.chunkCount(); ++sequence) {
            state.PauseTiming();
            ArrivingChunk arriving = recording.seal(sequence);
            state.ResumeTiming();
            // The arriving chunk goes out of scope at the end of each pass, so only one chunk is
            // alive at a time.
            const PrivateBetaAnalysisChunk chunk(arriving.payload, std::move(arriving.body));
            // The AAD is rebuilt from the chunk's own sequence and sample range, so the tag check
            // covers those payload values.
            const auto aad = Crypto::analysisChunkAAD(recording.request(), chunk.sequence(),
                                                      chunk.startSample(), chunk.endSample());
            Crypto::openCiphertextThenTag(chunk.ciphertext(), recording.key(), chunk.nonce(), aad,
                                          pcm);
            benchmark::DoNotOptimize(pcm.data());
        }
    }
    report(state, recording);
}

// The floor: what any receiver must do with the same bytes, with a reused output buffer.
void BM_PlainDecryptAndDigest(benchmark::State& state) {
    Recording recording(state.range(0));
    // One context is re-initialised for every chunk with that chunk's nonce.
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    Bytes plaintext(static_cast<std::size_t>(2 * samplesPerChunk));
    unsigned char digest[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        for (std::int64_t sequence = 0; sequence < recording.chunkCount(); ++sequence) {
            state.PauseTiming();
            ArrivingChunk arriving = recording.seal(sequence);
            // Nonce and AAD are built while paused, so the floor does not pay for them, unlike the
            // timed AAD in BM_OpenSealedChunks.
            const std::int64_t start = sequence * samplesPerChunk;
            const auto nonce = Crypto::analysisChunkNonce(sequence);
            const auto aad = Crypto::analysisChunkAAD(recording.request(), sequence, start,
                                                      start + samplesPerChunk);
            state.ResumeTiming();
            const Bytes& sealed = arriving.body;
            // The tag is the last 16 bytes of the body. GCM does not pad, so the rest is exactly
            // 320,000 ciphertext bytes.
            const int textBytes = static_cast<int>(sealed.size() - 16);
            unsigned int digestLength = 0;
            int written = 0;
            // The digest covers the whole body with its tag, as the payload's ciphertextSha256
            // does.
            bool ok = EVP_Digest(sealed.data(), sealed.size(), digest, &digestLength, EVP_sha256(),
                                 nullptr) == 1;
            ok = ok && EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr,
                                          recording.key().data(), nonce.data()) == 1;
            // A null output buffer passes these bytes as AAD only.
            ok = ok && EVP_DecryptUpdate(context, nullptr, &written, aad.data(),
                                         static_cast<int>(aad.size())) == 1;
            ok = ok && EVP_DecryptUpdate(context, plaintext.data(), &written, sealed.data(),
                                         textBytes) == 1;
            // The expected tag must be set before the final call, which compares it.
            ok = ok &&
                 EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16,
                                     const_cast<std::uint8_t*>(sealed.data()) + textBytes) == 1;
            // The count from the update is the offset where the final call writes. For GCM the
            // final call writes no bytes.
            ok = ok && EVP_DecryptFinal_ex(context, plaintext.data() + written, &written) == 1;
            // Any failed step stops the run.
            if (!ok) throw std::runtime_error("the plain decrypt failed");
            benchmark::DoNotOptimize(plaintext.data());
            benchmark::DoNotOptimize(digest);
        }
    }
    EVP_CIPHER_CTX_free(context);
    report(state, recording);
}

// Six minutes and one hour: the peak resident size must be the same for both.
BENCHMARK(BM_PlainDecryptAndDigest)->Arg(6)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();
// ru_maxrss only rises during the process. This benchmark runs after the plain one, so its
// peakRSS_MiB figures are never below the peaks already reached.
BENCHMARK(BM_OpenSealedChunks)->Arg(6)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kavri::sealedchunksbench
