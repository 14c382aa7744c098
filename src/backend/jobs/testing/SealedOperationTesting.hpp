#pragma once
// Test-only: one operation sealed as the phone seals it (real request key, wrapped under a pair
// key, real sealed audio chunks) and stored completely in an operation store, with a fixed pair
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
          store_(root),
          recordPlaintext_(std::move(recordPlaintext)),
          foreignAudioDigest_(foreignAudioDigest),
          pairKey_(std::move(pairKey)) {
        const std::int64_t chunkCount = shape_.chunkCount;
        Json requestJson = plain_.manifest().request().json();
        requestJson["stage"] = stage;
        const auto parsed = *PrivateBetaOperationStages::fromRawValue(stage);
        const std::int64_t rate = PrivateBetaOperationStages::sampleRateHz(parsed);
        const bool audio = PrivateBetaOperationStages::carriesAudio(parsed);
        requestJson["durationMilliseconds"] =
            audio ? chunkCount * framesPerChunk * 1'000 / rate : 1'000;
        request_.emplace(requestJson);
        if (audio) {
            for (std::int64_t sequence = 0; sequence < chunkCount; ++sequence) {
                pcm_.push_back(loudPCM(framesPerChunk, static_cast<std::uint8_t>(sequence)));
            }
        }
        manifest_.emplace(manifestJson(requestJson, rate,
                                       PrivateBetaOperationStages::carriesRecordingRecord(parsed)),
                          storeNow());
        store_.admitManifest(*manifest_);
        for (std::size_t sequence = 0; sequence < pcm_.size(); ++sequence) {
            store_.admitChunk(chunk(static_cast<std::int64_t>(sequence)), *manifest_);
        }
        if (manifest_->recordingRecord())
            store_.admitRecordingRecord(recordingRecord(), *manifest_);
        descriptor_ = store_.completedDescriptor(*manifest_);
    }

    const PrivateBetaAnalysisManifest& manifest() const { return *manifest_; }
    const PrivateBetaCompletedOperationDescriptor& descriptor() const { return descriptor_; }
    PrivateBetaOperationalTrust trust() const { return plain_.trust(); }
    const StoreBytes& requestKey() const { return requestKey_; }
    const std::vector<StoreBytes>& pcm() const { return pcm_; }
    StoreBytes sealedChunk(std::int64_t sequence) const {
        const std::int64_t start = sequence * framesPerChunk;
        return Crypto::sealCiphertextThenTag(
            pcm_[static_cast<std::size_t>(sequence)], requestKey_,
            Crypto::analysisChunkNonce(sequence),
            Crypto::analysisChunkAAD(*request_, sequence, start, start + framesPerChunk));
    }

  private:
    StoreBytes sealedRecord() const {
        return Crypto::sealCiphertextThenTag(
            StoreBytes(recordPlaintext_.begin(), recordPlaintext_.end()), requestKey_,
            Crypto::recordingRecordNonce(), Crypto::recordingRecordAAD(*request_));
    }

    Json manifestJson(const Json& requestJson, std::int64_t rate, bool withRecord) const {
        Json json = plain_.manifest().json();
        json["request"] = requestJson;
        json["sampleRateHz"] = rate;
        json["frameCount"] = static_cast<std::int64_t>(pcm_.size()) * framesPerChunk;
        Sha256 whole;
        for (const auto& piece : pcm_) whole.update(piece.data(), piece.size());
        json["analysisPlaintextSha256"] =
            foreignAudioDigest_ ? std::string(64, 'e') : lowerHex(whole.finish());
        const StoreBytes keyWrapNonce(12, 0x0d);
        const auto wrapAAD = Crypto::requestKeyWrapAAD(*request_);
        json["keyWrapAadSha256"] = operationrecord::sha256Hex(wrapAAD);
        json["wrappedRequestKey"] = base64Encode(
            Crypto::sealCiphertextThenTag(requestKey_, pairKey_, keyWrapNonce, wrapAAD));
        Json chunks = Json::array();
        for (std::size_t i = 0; i < pcm_.size(); ++i) {
            const auto sequence = static_cast<std::int64_t>(i);
            const std::int64_t start = sequence * framesPerChunk;
            Json descriptor = Json::object();
            descriptor["sequence"] = sequence;
            descriptor["startSample"] = start;
            descriptor["endSample"] = start + framesPerChunk;
            descriptor["nonce"] = base64Encode(Crypto::analysisChunkNonce(sequence));
            descriptor["aeadAadSha256"] = operationrecord::sha256Hex(
                Crypto::analysisChunkAAD(*request_, sequence, start, start + framesPerChunk));
            descriptor["ciphertextByteCount"] = 2 * framesPerChunk + 16;
            descriptor["ciphertextSha256"] = operationrecord::sha256Hex(sealedChunk(sequence));
            chunks.push_back(std::move(descriptor));
        }
        json["chunks"] = chunks;
        json.erase("recordingRecord");
        if (withRecord) {
            const StoreBytes record = sealedRecord();
            Json descriptor = Json::object();
            descriptor["nonce"] = base64Encode(Crypto::recordingRecordNonce());
            descriptor["aeadAadSha256"] =
                operationrecord::sha256Hex(Crypto::recordingRecordAAD(*request_));
            descriptor["ciphertextByteCount"] = record.size();
            descriptor["ciphertextSha256"] = operationrecord::sha256Hex(record);
            json["recordingRecord"] = descriptor;
        }
        return json;
    }

    PrivateBetaEncryptedRecordingRecord recordingRecord() const {
        return testing::storeRecordingRecord(*manifest_, sealedRecord());
    }

    PrivateBetaAnalysisChunk chunk(std::int64_t sequence) const {
        return testing::storeChunk(*manifest_, sequence, sealedChunk(sequence));
    }

    testing::StoreOperationShape shape_;
    testing::StoreOperation plain_;
    PrivateBetaPersistentOperationStore store_;
    std::string recordPlaintext_;
    bool foreignAudioDigest_;
    StoreBytes pairKey_;
    StoreBytes requestKey_ = StoreBytes(32, 0x11);
    std::optional<PrivateBetaOperationRequest> request_;
    std::vector<StoreBytes> pcm_;
    std::optional<PrivateBetaAnalysisManifest> manifest_;
    PrivateBetaCompletedOperationDescriptor descriptor_;
};

}  // namespace kavri::testing
