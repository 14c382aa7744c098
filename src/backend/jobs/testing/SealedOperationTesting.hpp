#pragma once
// Test-only: the phone's sealing of an operation (PhoneSealing), and one operation sealed as the
// phone seals it (real request key, wrapped under a pair key, real sealed audio chunks) and
// stored completely in an operation store, with a fixed pair
// key and a signer of fixed signatures, so that the processor turns it into a real result. Any
// thread once built.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/jobs/PrivateBetaPersistentOperationStore.hpp"
#include "backend/jobs/testing/OperationStoreTesting.hpp"
#include "backend/models/PrivateBetaOperationStage.hpp"
#include "backend/protocol/PrivateBetaOperationCrypto.hpp"
#include "backend/protocol/PrivateBetaPairKeyDeriving.hpp"
#include "backend/protocol/PrivateBetaRecordSigning.hpp"
#include "platform/crypto/SecretBytes.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/text/Base64.hpp"
#include "platform/text/LowerHex.hpp"

namespace kavri::testing {

namespace fs = std::filesystem;
using Crypto = PrivateBetaOperationCrypto;

inline constexpr std::int64_t framesPerChunk = 8000;

// A fixed pair wrapping key, whatever the phone's key.
class FixedPairKey : public PrivateBetaPairKeyDeriving {
  public:
    SecretBytes derivePairWrappingKey(std::span<const std::uint8_t>,
                                      const PrivateBetaPairWrappingContext&) const override {
        ++calls;
        return SecretBytes(StoreBytes(32, 0x22));
    }
    mutable int calls = 0;
};

// Signs with a fixed 70-byte pattern and keeps the message it signed.
class RecordingSigner : public PrivateBetaRecordSigning {
  public:
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const override {
        signed_.assign(message.begin(), message.end());
        return StoreBytes(70, 0x30);
    }
    mutable std::vector<std::uint8_t> signed_;
};

// A loud square wave of frames frames, so the runner hears speech.
inline StoreBytes loudPCM(std::int64_t frames, std::uint8_t phase) {
    StoreBytes bytes(static_cast<std::size_t>(frames) * 2);
    for (std::size_t frame = 0; frame < static_cast<std::size_t>(frames); ++frame) {
        const std::int16_t sample = ((frame + phase) / 8) % 2 == 0 ? 12000 : -12000;
        bytes[frame * 2] = static_cast<std::uint8_t>(sample & 0xFF);
        bytes[frame * 2 + 1] = static_cast<std::uint8_t>((sample >> 8) & 0xFF);
    }
    return bytes;
}

// What the phone seals one operation with, and the sealed forms it hands over: the request, its
// audio in chunks sealed under the request key, the request key wrapped under the pair wrapping
// key, and the recording record of a stage that carries one.
struct PhoneSealing {
    Json request;           // the request object
    StoreBytes requestKey;  // 32 bytes
    StoreBytes pairKey;     // the pair wrapping key
    StoreBytes keyWrapNonce = StoreBytes(12, 0x0d);
    std::vector<StoreBytes> pcm;      // each chunk's samples, framesPerChunk frames
    std::string recordPlaintext;      // of a stage that carries a recording record
    bool foreignAudioDigest = false;  // declares another plaintext digest than the audio's

    PrivateBetaOperationRequest parsedRequest() const {
        return PrivateBetaOperationRequest(request);
    }

    StoreBytes sealedChunk(std::int64_t sequence) const {
        return sealedChunk(parsedRequest(), sequence);
    }
    StoreBytes sealedChunk(const PrivateBetaOperationRequest& parsed, std::int64_t sequence) const {
        const std::int64_t start = sequence * framesPerChunk;
        return Crypto::sealCiphertextThenTag(
            pcm[static_cast<std::size_t>(sequence)], requestKey,
            Crypto::analysisChunkNonce(sequence),
            Crypto::analysisChunkAAD(parsed, sequence, start, start + framesPerChunk));
    }

    StoreBytes sealedRecord() const {
        return Crypto::sealCiphertextThenTag(
            StoreBytes(recordPlaintext.begin(), recordPlaintext.end()), requestKey,
            Crypto::recordingRecordNonce(), Crypto::recordingRecordAAD(parsedRequest()));
    }

    // The whole manifest object.
    Json manifestJson() const {
        const PrivateBetaOperationRequest parsed = parsedRequest();
        const auto stage =
            *PrivateBetaOperationStages::fromRawValue(request.at("stage").get<std::string>());
        Json json = Json::object();
        json["version"] = "kavri.private-beta-operation.v1";
        json["frameType"] = "manifest";
        json["request"] = request;
        json["sampleRateHz"] = PrivateBetaOperationStages::sampleRateHz(stage);
        json["channelCount"] = 1;
        json["frameCount"] = static_cast<std::int64_t>(pcm.size()) * framesPerChunk;
        Sha256 whole;
        for (const auto& piece : pcm) whole.update(piece.data(), piece.size());
        json["analysisPlaintextSha256"] =
            foreignAudioDigest ? std::string(64, 'e') : lowerHex(whole.finish());
        const auto wrapAAD = Crypto::requestKeyWrapAAD(parsed);
        json["keyWrapNonce"] = base64Encode(keyWrapNonce);
        json["keyWrapAadSha256"] = operationrecord::sha256Hex(wrapAAD);
        json["wrappedRequestKey"] =
            base64Encode(Crypto::sealCiphertextThenTag(requestKey, pairKey, keyWrapNonce, wrapAAD));
        Json chunks = Json::array();
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            const auto sequence = static_cast<std::int64_t>(i);
            const std::int64_t start = sequence * framesPerChunk;
            Json descriptor = Json::object();
            descriptor["sequence"] = sequence;
            descriptor["startSample"] = start;
            descriptor["endSample"] = start + framesPerChunk;
            descriptor["nonce"] = base64Encode(Crypto::analysisChunkNonce(sequence));
            descriptor["aeadAadSha256"] = operationrecord::sha256Hex(
                Crypto::analysisChunkAAD(parsed, sequence, start, start + framesPerChunk));
            descriptor["ciphertextByteCount"] = 2 * framesPerChunk + 16;
            descriptor["ciphertextSha256"] =
                operationrecord::sha256Hex(sealedChunk(parsed, sequence));
            chunks.push_back(std::move(descriptor));
        }
        json["chunks"] = chunks;
        if (PrivateBetaOperationStages::carriesRecordingRecord(stage)) {
            const StoreBytes record = sealedRecord();
            Json descriptor = Json::object();
            descriptor["nonce"] = base64Encode(Crypto::recordingRecordNonce());
            descriptor["aeadAadSha256"] =
                operationrecord::sha256Hex(Crypto::recordingRecordAAD(parsed));
            descriptor["ciphertextByteCount"] = record.size();
            descriptor["ciphertextSha256"] = operationrecord::sha256Hex(record);
            json["recordingRecord"] = descriptor;
        }
        return json;
    }

    // The request's duration and its loud audio of chunkCount chunks (none for a stage without
    // audio).
    void fillAudio(std::int64_t chunkCount) {
        const auto stage =
            *PrivateBetaOperationStages::fromRawValue(request.at("stage").get<std::string>());
        const std::int64_t rate = PrivateBetaOperationStages::sampleRateHz(stage);
        const bool audio = PrivateBetaOperationStages::carriesAudio(stage);
        request["durationMilliseconds"] =
            audio ? chunkCount * framesPerChunk * 1'000 / rate : 1'000;
        pcm.clear();
        if (!audio) return;
        for (std::int64_t sequence = 0; sequence < chunkCount; ++sequence) {
            pcm.push_back(loudPCM(framesPerChunk, static_cast<std::uint8_t>(sequence)));
        }
    }
};

// One operation sealed as the phone seals it and stored completely: a transcription by default,
// or any stage with the plaintext of its sealed recording record.
class SealedOperation {
  public:
    // pairKey: the pair wrapping key the phone wrapped the request key with.
    explicit SealedOperation(const fs::path& root, std::string stage = "transcribe",
                             std::string recordPlaintext = {}, bool foreignAudioDigest = false,
                             StoreBytes pairKey = StoreBytes(32, 0x22))
        : shape_{std::string(32, '7'), testing::storeNow() - std::chrono::minutes(1),
                 storeNow() + std::chrono::hours(2), 2, framesPerChunk},
          plain_(shape_, testing::storeNow()),
          store_(root) {
        sealing_.request = plain_.manifest().request().json();
        sealing_.request["stage"] = stage;
        sealing_.requestKey = StoreBytes(32, 0x11);
        sealing_.pairKey = std::move(pairKey);
        sealing_.recordPlaintext = std::move(recordPlaintext);
        sealing_.foreignAudioDigest = foreignAudioDigest;
        sealing_.fillAudio(shape_.chunkCount);
        manifest_.emplace(sealing_.manifestJson(), storeNow());
        handOver();
    }

    // The phone hands the operation over (again): manifest, chunks and recording record are
    // admitted in the store. The store's refusal passes on.
    void handOver() {
        store_.admitManifest(*manifest_);
        for (std::size_t sequence = 0; sequence < sealing_.pcm.size(); ++sequence) {
            store_.admitChunk(chunk(static_cast<std::int64_t>(sequence)), *manifest_);
        }
        if (manifest_->recordingRecord())
            store_.admitRecordingRecord(recordingRecord(), *manifest_);
        descriptor_ = store_.completedDescriptor(*manifest_);
    }

    const PrivateBetaAnalysisManifest& manifest() const { return *manifest_; }
    const PrivateBetaCompletedOperationDescriptor& descriptor() const { return descriptor_; }
    PrivateBetaOperationalTrust trust() const { return plain_.trust(); }
    const StoreBytes& requestKey() const { return sealing_.requestKey; }
    const std::vector<StoreBytes>& pcm() const { return sealing_.pcm; }
    StoreBytes sealedChunk(std::int64_t sequence) const { return sealing_.sealedChunk(sequence); }

  private:
    PrivateBetaEncryptedRecordingRecord recordingRecord() const {
        return testing::storeRecordingRecord(*manifest_, sealing_.sealedRecord());
    }

    PrivateBetaAnalysisChunk chunk(std::int64_t sequence) const {
        return testing::storeChunk(*manifest_, sequence, sealedChunk(sequence));
    }

    testing::StoreOperationShape shape_;
    testing::StoreOperation plain_;
    PrivateBetaPersistentOperationStore store_;
    PhoneSealing sealing_;
    std::optional<PrivateBetaAnalysisManifest> manifest_;
    PrivateBetaCompletedOperationDescriptor descriptor_;
};

}  // namespace kavri::testing
