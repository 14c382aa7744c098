// Reading a stored one-hour operation (16 kHz mono, 360 sealed ten-second chunks) through
// SealedOperationAudio, piece by piece as the stage runner does, against the floor of the same
// work: reading the same files whole and opening each with plain EVP AES-256-GCM while feeding a
// SHA-256 over the plaintexts. One run of each, in the temporary folder ($TMPDIR; it must lie on
// a disk for the figures to mean anything). The source holds one piece at a time, so its peak
// memory does not grow with the recording.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/jobs/SealedOperationAudio.hpp"
#include "backend/jobs/testing/OperationStoreTesting.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/system/WholeFile.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::sealedoperationaudiobench {
namespace {

using Crypto = PrivateBetaOperationCrypto;

constexpr std::int64_t chunkCount = 360;
constexpr std::int64_t framesPerChunk = 160'000;

// The stored hour: chunk files sealed under a fixed key, and the manifest that declares them.
struct StoredHour {
    testing::ScratchFolder folder;
    std::vector<std::uint8_t> key = std::vector<std::uint8_t>(32, 0x11);
    std::optional<PrivateBetaAnalysisManifest> manifest;
    PrivateBetaCompletedOperationDescriptor descriptor;

    StoredHour() {
        const auto now = testing::storeNow();
        const testing::StoreOperation plain(
            testing::StoreOperationShape{std::string(32, '9'), now - std::chrono::minutes(1),
                                         now + std::chrono::hours(2), chunkCount, framesPerChunk},
            now);
        Json json = plain.manifest().json();
        const auto& request = plain.manifest().request();
        Sha256 whole;
        std::vector<std::uint8_t> pcm(2 * framesPerChunk);
        for (std::int64_t sequence = 0; sequence < chunkCount; ++sequence) {
            for (std::size_t i = 0; i < pcm.size(); ++i) {
                pcm[i] = static_cast<std::uint8_t>(i * 31 + static_cast<std::size_t>(sequence));
            }
            whole.update(pcm.data(), pcm.size());
            const std::int64_t start = sequence * framesPerChunk;
            const auto sealed = Crypto::sealCiphertextThenTag(
                pcm, key, Crypto::analysisChunkNonce(sequence),
                Crypto::analysisChunkAAD(request, sequence, start, start + framesPerChunk));
            const auto file = folder / (std::to_string(sequence) + ".chunk.sealed");
            testing::writeStoreFile(file, std::string(sealed.begin(), sealed.end()));
            descriptor.chunkFiles.push_back(file);
            json["chunks"][static_cast<std::size_t>(sequence)]["ciphertextSha256"] =
                operationrecord::sha256Hex(sealed);
        }
        json["analysisPlaintextSha256"] = lowerHex(whole.finish());
        manifest.emplace(json, now);
        descriptor.directory = folder.path();
    }
};

const StoredHour& storedHour() {
    static const StoredHour hour;
    return hour;
}

void reportBytes(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * chunkCount * 2 * framesPerChunk);
}

void BM_SealedOperationAudio(benchmark::State& state) {
    const StoredHour& hour = storedHour();
    for (auto _ : state) {
        SealedOperationAudio audio(SecretBytes(hour.key), hour.descriptor, *hour.manifest);
        for (std::int64_t piece = 0; piece < audio.pieceCount(); ++piece) {
            benchmark::DoNotOptimize(audio.read(piece));
        }
    }
    reportBytes(state);
}

// The floor: the same files and the same cipher and digest, with none of the checks. With
// ciphertextDigests, each file is also hashed as the source must to compare it with the
// manifest: the floor of the same cryptographic work.
void filesAesGcmSha256(benchmark::State& state, bool ciphertextDigests) {
    const StoredHour& hour = storedHour();
    const auto& request = hour.manifest->request();
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    std::vector<std::uint8_t> plaintext(2 * framesPerChunk);
    for (auto _ : state) {
        Sha256 whole;
        for (std::int64_t sequence = 0; sequence < chunkCount; ++sequence) {
            const auto& chunk = hour.manifest->chunks()[static_cast<std::size_t>(sequence)];
            const auto sealed =
                WholeFile::readSized(hour.descriptor.chunkFiles[static_cast<std::size_t>(sequence)],
                                     static_cast<std::size_t>(chunk.ciphertextByteCount()));
            const auto aad =
                Crypto::analysisChunkAAD(request, sequence, chunk.startSample(), chunk.endSample());
            const auto* bytes = reinterpret_cast<const unsigned char*>(sealed->data());
            if (ciphertextDigests) {
                Sha256 file;
                file.update(bytes, sealed->size());
                benchmark::DoNotOptimize(file.finish());
            }
            const int body = static_cast<int>(sealed->size() - 16);
            int written = 0;
            EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, hour.key.data(),
                               chunk.nonce().data());
            EVP_DecryptUpdate(context, nullptr, &written, aad.data(), static_cast<int>(aad.size()));
            EVP_DecryptUpdate(context, plaintext.data(), &written, bytes, body);
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16,
                                const_cast<unsigned char*>(bytes + body));
            if (EVP_DecryptFinal_ex(context, plaintext.data() + written, &written) != 1) {
                throw std::runtime_error("a chunk did not open");
            }
            whole.update(plaintext.data(), plaintext.size());
        }
        benchmark::DoNotOptimize(whole.finish());
    }
    EVP_CIPHER_CTX_free(context);
    reportBytes(state);
}

void BM_FilesAesGcmSha256(benchmark::State& state) {
    filesAesGcmSha256(state, false);
}

void BM_FilesAesGcmSha256WithFileDigests(benchmark::State& state) {
    filesAesGcmSha256(state, true);
}

BENCHMARK(BM_SealedOperationAudio)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FilesAesGcmSha256)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FilesAesGcmSha256WithFileDigests)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kavri::sealedoperationaudiobench
