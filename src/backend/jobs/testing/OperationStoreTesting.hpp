#pragma once
// Test-only: one sealed operation as the phone would hand it to the operation store, built from
// a request identifier, its times and the shape of its audio: the manifest, every chunk, the
// pairing trust that admits it, the recording record of a copy, a result and its import
// acknowledgement. The ciphertexts are fixed patterns of the declared sizes (the store never
// opens them). Reads the vectors' trust once; any thread after that.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/jobs/PrivateBetaOperationalTrust.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/protocol/OperationRecordReading.hpp"
#include "backend/protocol/PrivateBetaAnalysisChunk.hpp"
#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"
#include "backend/protocol/PrivateBetaEncryptedRecordingRecord.hpp"
#include "backend/protocol/PrivateBetaEncryptedResult.hpp"
#include "backend/protocol/PrivateBetaOperationCrypto.hpp"
#include "backend/protocol/PrivateBetaOperationImportAcknowledgement.hpp"
#include "platform/testing/TestData.hpp"
#include "platform/testing/ThrownCase.hpp"
#include "platform/text/Base64.hpp"

namespace kavri::testing {

using StoreBytes = std::vector<std::uint8_t>;

// A time from its UTC text, which the test knows to be valid.
inline std::chrono::system_clock::time_point storeTime(const char* text) {
    return PrivateBetaOperationUTC::date(text).value();
}

// The current time cut to whole milliseconds.
inline std::chrono::system_clock::time_point storeNow() {
    return PrivateBetaOperationUTC::canonical(std::chrono::system_clock::now());
}

// The case of the store's refusal that step throws; none when it returns.
inline std::optional<PrivateBetaOperationError::Case> storeRefusal(
    const std::function<void()>& step) {
    return thrownCase<PrivateBetaOperationError>(step);
}

inline std::string readStoreFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Writes a file as a person or another program might: plain bytes, then the given mode.
inline void writeStoreFile(const std::filesystem::path& path, const std::string& bytes,
                           mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
}

inline const Json& storeTrustVector() {
    static const Json trust = Json::parse(
        testDataJson("jobs/job-record-vectors.json")["trust"]["document"].get<std::string>());
    return trust;
}

// The phone's transcription request of the vectors' pairing for recording "22…2", one minute
// long, as it arrives; a test changes what it needs.
inline Json storeRequestJson(const std::string& requestID,
                             std::chrono::system_clock::time_point createdAt,
                             std::chrono::system_clock::time_point expiresAt) {
    const Json& trust = storeTrustVector();
    Json json = Json::object();
    json["version"] = "kavri.private-beta-operation.v1";
    json["frameType"] = "request";
    json["requestId"] = requestID;
    json["recordingId"] = std::string(32, '2');
    json["pairingTranscriptSha256"] = trust["transcriptSha256"];
    json["senderDeviceKeyId"] = trust["mobileDeviceKeyId"];
    json["recipientDeviceKeyId"] = trust["desktopDeviceKeyId"];
    json["senderRole"] = "mobile";
    json["recipientRole"] = "desktop_companion";
    json["clientTlsKeySha256"] = trust["mobileTlsKeySha256"];
    json["serverTlsKeySha256"] = trust["desktopTlsKeySha256"];
    json["operationalAlpn"] = "kavri-companion/1";
    json["applicationAeadProfile"] = "aes-256-gcm-v1";
    json["keyWrapProfile"] = "p256-hkdf-sha256-aes-256-gcm-v1";
    json["requestedLanguage"] = "en-GB";
    json["stage"] = "transcribe";
    json["durationMilliseconds"] = 60'000;
    json["createdAtUtc"] =
        PrivateBetaOperationUTC::string(PrivateBetaOperationUTC::canonical(createdAt));
    json["expiresAtUtc"] =
        PrivateBetaOperationUTC::string(PrivateBetaOperationUTC::canonical(expiresAt));
    return json;
}

// The sealed recording record of a manifest's operation, carrying ciphertext.
inline PrivateBetaEncryptedRecordingRecord storeRecordingRecord(
    const PrivateBetaAnalysisManifest& manifest, const StoreBytes& ciphertext) {
    Json object = Json::object();
    object["version"] = "kavri.private-beta-operation.v1";
    object["frameType"] = "recording_record";
    object["requestId"] = manifest.request().requestID();
    object["manifestSha256"] = manifest.manifestSHA256();
    object["ciphertext"] = base64Encode(ciphertext);
    object["ciphertextSha256"] = operationrecord::sha256Hex(ciphertext);
    return PrivateBetaEncryptedRecordingRecord(object, manifest);
}

// Chunk sequence of a manifest's operation as the phone sends it, carrying ciphertext.
inline PrivateBetaAnalysisChunk storeChunk(const PrivateBetaAnalysisManifest& manifest,
                                           std::int64_t sequence, const StoreBytes& ciphertext) {
    Json payload = manifest.chunks().at(static_cast<std::size_t>(sequence)).json();
    payload.erase("ciphertextByteCount");
    payload["version"] = "kavri.private-beta-operation.v1";
    payload["frameType"] = "chunk";
    payload["requestId"] = manifest.request().requestID();
    return PrivateBetaAnalysisChunk(payload, ciphertext);
}

struct StoreOperationShape {
    std::string requestID;
    std::chrono::system_clock::time_point createdAt;
    std::chrono::system_clock::time_point expiresAt;
    std::int64_t chunkCount = 2;
    std::int64_t samplesPerChunk = 160;
    // A copy of a recording (48 kHz, with a 43-byte recording record) instead of a transcription.
    bool copy = false;
};

class StoreOperation {
  public:
    // readAt: when the manifest is read; before the expiry.
    StoreOperation(StoreOperationShape shape, std::chrono::system_clock::time_point readAt)
        : shape_(std::move(shape)), manifest_(buildManifest(), readAt) {}

    const StoreOperationShape& shape() const { return shape_; }
    const std::string& requestID() const { return shape_.requestID; }
    const PrivateBetaAnalysisManifest& manifest() const { return manifest_; }

    StoreBytes chunkBytes(std::int64_t sequence) const {
        StoreBytes bytes(static_cast<std::size_t>(2 * shape_.samplesPerChunk + 16));
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(sequence) * 13 +
                                                 shape_.requestID[0]);
        }
        return bytes;
    }

    PrivateBetaAnalysisChunk chunk(std::int64_t sequence) const {
        return storeChunk(manifest_, sequence, chunkBytes(sequence));
    }

    // The trust of the vectors' pairing, expiring with the request.
    PrivateBetaOperationalTrust trust() const {
        const Json& vector = storeTrustVector();
        return PrivateBetaOperationalTrust(
            vector["sessionId"], vector["transcriptSha256"], vector["mobileDeviceKeyId"],
            vector["desktopDeviceKeyId"],
            *base64Decode(vector["mobileRecordSigningPublicKey"].get<std::string>()),
            *base64Decode(vector["mobileKeyAgreementPublicKey"].get<std::string>()),
            vector["mobileTlsKeySha256"], vector["desktopTlsKeySha256"], shape_.expiresAt);
    }

    StoreBytes recordingRecordBytes() const { return StoreBytes(43, 0x2b); }

    PrivateBetaEncryptedRecordingRecord recordingRecord() const {
        return storeRecordingRecord(manifest_, recordingRecordBytes());
    }

    // A result of this operation whose ciphertext is 40 bytes of fill, created at the request's
    // creation and expiring with it.
    Json resultObject(std::uint8_t fill = 1) const {
        Json object = Json::parse(
            testDataJson("jobs/job-record-vectors.json")["result"]["document"].get<std::string>());
        const StoreBytes ciphertext(40, fill);
        object["requestId"] = shape_.requestID;
        object["manifestSha256"] = manifest_.manifestSHA256();
        object["ciphertext"] = base64Encode(ciphertext);
        object["ciphertextSha256"] = operationrecord::sha256Hex(ciphertext);
        object["createdAtUtc"] = utcText(shape_.createdAt);
        object["expiresAtUtc"] = utcText(shape_.expiresAt);
        return object;
    }

    PrivateBetaEncryptedResult result(std::chrono::system_clock::time_point now,
                                      std::uint8_t fill = 1) const {
        return PrivateBetaEncryptedResult(resultObject(fill), now);
    }

    // The sender's acknowledgement of a result digest, imported at importedAt and valid for an
    // hour (never past the request's expiry).
    PrivateBetaOperationImportAcknowledgement acknowledgement(
        const std::string& resultCiphertextSHA256, std::chrono::system_clock::time_point importedAt,
        std::uint8_t signatureFill = 0x30) const {
        const auto expiresAt = std::min(importedAt + std::chrono::hours(1), shape_.expiresAt);
        return PrivateBetaOperationImportAcknowledgement(
            shape_.requestID, manifest_.manifestSHA256(), resultCiphertextSHA256,
            storeTrustVector()["mobileDeviceKeyId"], StoreBytes(70, signatureFill), importedAt,
            expiresAt, importedAt);
    }

  private:
    static std::string utcText(std::chrono::system_clock::time_point time) {
        return PrivateBetaOperationUTC::string(PrivateBetaOperationUTC::canonical(time));
    }

    Json requestJson() const {
        const std::int64_t frames = shape_.chunkCount * shape_.samplesPerChunk;
        const std::int64_t rate = shape_.copy ? 48'000 : 16'000;
        Json json = storeRequestJson(shape_.requestID, shape_.createdAt, shape_.expiresAt);
        json["stage"] = shape_.copy ? "copy_recording" : "transcribe";
        json["durationMilliseconds"] = std::max<std::int64_t>(1, frames * 1'000 / rate);
        return json;
    }

    Json buildManifest() const {
        using Crypto = PrivateBetaOperationCrypto;
        const Json requestObject = requestJson();
        const PrivateBetaOperationRequest request(requestObject);
        Json chunks = Json::array();
        for (std::int64_t sequence = 0; sequence < shape_.chunkCount; ++sequence) {
            const std::int64_t start = sequence * shape_.samplesPerChunk;
            const std::int64_t end = start + shape_.samplesPerChunk;
            Json descriptor = Json::object();
            descriptor["sequence"] = sequence;
            descriptor["startSample"] = start;
            descriptor["endSample"] = end;
            descriptor["nonce"] = base64Encode(Crypto::analysisChunkNonce(sequence));
            descriptor["aeadAadSha256"] =
                operationrecord::sha256Hex(Crypto::analysisChunkAAD(request, sequence, start, end));
            descriptor["ciphertextByteCount"] = 2 * shape_.samplesPerChunk + 16;
            descriptor["ciphertextSha256"] = operationrecord::sha256Hex(chunkBytes(sequence));
            chunks.push_back(std::move(descriptor));
        }
        const auto wrapAAD = Crypto::requestKeyWrapAAD(request);
        Json json = Json::object();
        json["version"] = "kavri.private-beta-operation.v1";
        json["frameType"] = "manifest";
        json["request"] = requestObject;
        json["sampleRateHz"] = shape_.copy ? 48'000 : 16'000;
        json["channelCount"] = 1;
        json["frameCount"] = shape_.chunkCount * shape_.samplesPerChunk;
        json["analysisPlaintextSha256"] = std::string(64, 'a');
        json["wrappedRequestKey"] = base64Encode(StoreBytes(48, 0x48));
        json["keyWrapNonce"] = base64Encode(StoreBytes(12, 0x0d));
        json["keyWrapAadSha256"] = operationrecord::sha256Hex(wrapAAD);
        json["chunks"] = chunks;
        if (shape_.copy) {
            const StoreBytes record = recordingRecordBytes();
            Json descriptor = Json::object();
            descriptor["nonce"] = base64Encode(Crypto::recordingRecordNonce());
            descriptor["aeadAadSha256"] =
                operationrecord::sha256Hex(Crypto::recordingRecordAAD(request));
            descriptor["ciphertextByteCount"] = record.size();
            descriptor["ciphertextSha256"] = operationrecord::sha256Hex(record);
            json["recordingRecord"] = descriptor;
        }
        return json;
    }

    StoreOperationShape shape_;
    PrivateBetaAnalysisManifest manifest_;
};

}  // namespace kavri::testing
