/*
 * Tests the reading of analysis manifests against shared vectors and against manifests built by
 * PhoneOperation. PhoneOperation seals synthetic audio with the operation crypto the way the phone
 * would. The tests check vector digests, re-reading and written bytes shared by copies. They
 * follow the audio from sealing to opening, and show that opening refuses tampered inputs. A
 * refusal table aims one row at each reader check, alongside the edges accepted just inside each
 * bound, the longest manifest and the expiry instant.
 */
#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/P256OperationCredentials.hpp"
#include "backend/protocol/PlatformP256Keys.hpp"
#include "backend/protocol/PrivateBetaAnalysisChunk.hpp"
#include "backend/protocol/PrivateBetaPairWrappingContext.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/testing/HexBytes.hpp"
#include "platform/testing/TestData.hpp"
#include "platform/testing/ThrownCase.hpp"
#include "platform/text/Base64.hpp"

namespace kavri::privatebetaanalysismanifesttest {
namespace {

using testing::hexBytes;
using Bytes = std::vector<std::uint8_t>;
using Crypto = PrivateBetaOperationCrypto;
using Clock = std::chrono::system_clock;

// Loaded once and kept for all tests.
const Json& vectors() {
    static const Json loaded = testing::testDataJson("protocol/sealed-operation-vectors.json");
    return loaded;
}

// Copies a value through its text form.
Json toJson(const Json& value) {
    return Json::parse(value.dump());
}

std::string sha256Hex(std::span<const std::uint8_t> bytes) {
    return Sha256::hexDigest(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Dereferenced without a check, so the text given must be a valid canonical UTC date.
Clock::time_point timeOf(const std::string& text) {
    return *PrivateBetaOperationUTC::date(text);
}

// An hour after the vectors' requests were created; they expire three hours later.
const Clock::time_point now = timeOf("2025-03-01T11:00:00.000Z");

// Each byte depends on its absolute offset in the stream, so chunks built at offset 2 * start join
// into one continuous plaintext. For example, the first bytes at offset 0 are 7 and 38.
Bytes pcm(std::size_t byteCount, std::size_t offset) {
    Bytes bytes(byteCount);
    for (std::size_t i = 0; i < byteCount; ++i)
        bytes[i] = static_cast<std::uint8_t>((offset + i) * 31 + 7);
    return bytes;
}

// payload is the chunk frame's JSON and body its sealed bytes.
struct SealedChunk {
    Json payload;
    Bytes body;
};

// The phone's side of one operation: it picks a request key, wraps it for the pair, seals the
// audio chunk by chunk and declares everything in the manifest. Each declared value can be
// bent afterwards to aim at exactly one check of the reader.
struct PhoneOperation {
    Json request;
    // Half-open sample ranges [start, end), one per chunk, in sequence order.
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    Bytes pairKey;
    Bytes requestKey = Bytes(32, 0x5c);
    Bytes keyWrapNonce = Bytes(12, 0x0d);
    std::optional<Bytes> recordingRecord;
    // Off: the chunks are only declared (for manifests of hours of audio).
    bool sealAudio = true;

    // Outputs of manifest(), replaced on each call.
    std::vector<SealedChunk> sealedChunks;
    Bytes sealedRecordingRecord;
    Bytes plaintext;

    // Takes only the request, pair key and optional recording record from the vector. The ranges
    // come from the caller, so the built manifest differs from the vector's own.
    static PhoneOperation of(const char* name,
                             std::vector<std::pair<std::int64_t, std::int64_t>> ranges) {
        const auto& op = vectors().at(name);
        PhoneOperation phone;
        phone.request = toJson(op.at("manifest").at("request"));
        phone.ranges = std::move(ranges);
        phone.pairKey = hexBytes(op.at("pairWrappingKey"));
        if (op.contains("recordingRecordPlaintext"))
            phone.recordingRecord = hexBytes(op.at("recordingRecordPlaintext"));
        return phone;
    }

    // A span the construction refuses still gets a declaration, so the reader meets it.
    static Bytes associatedData(const PrivateBetaOperationRequest& request, std::int64_t sequence,
                                std::int64_t start, std::int64_t end) {
        // An empty result hashes to the digest of no bytes, which the reader then refuses.
        try {
            return Crypto::analysisChunkAAD(request, sequence, start, end);
        } catch (const PrivateBetaOperationError&) {
            return {};
        }
    }

    // Rebuilds every digest from the current fields, so a changed request or range yields a
    // manifest whose other values still agree.
    Json manifest() {
        const PrivateBetaOperationRequest parsed(request);
        sealedChunks.clear();
        plaintext.clear();
        Json chunks = Json::array();
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            const auto [start, end] = ranges[i];
            const auto sequence = static_cast<std::int64_t>(i);
            const auto nonce = Crypto::analysisChunkNonce(sequence);
            const Bytes aad = associatedData(parsed, sequence, start, end);
            // Two bytes per sample plus a 16-byte tag; 160 samples give 336.
            const auto sealedBytes = 2 * (end - start) + 16;
            SealedChunk sealed{Json::object(), {}};
            if (sealAudio) {
                const Bytes audio = pcm(static_cast<std::size_t>(sealedBytes - 16),
                                        static_cast<std::size_t>(2 * start));
                plaintext.insert(plaintext.end(), audio.begin(), audio.end());
                sealed.body = Crypto::sealCiphertextThenTag(audio, requestKey, nonce, aad);
            }
            Json descriptor = Json::object();
            descriptor["sequence"] = sequence;
            descriptor["startSample"] = start;
            descriptor["endSample"] = end;
            descriptor["nonce"] = base64Encode(nonce);
            descriptor["aeadAadSha256"] = sha256Hex(aad);
            descriptor["ciphertextByteCount"] = sealedBytes;
            descriptor["ciphertextSha256"] =
                sealAudio ? sha256Hex(sealed.body) : std::string(64, 'c');
            sealed.payload = descriptor;
            // The chunk frame carries no byte count; its size comes from its body.
            sealed.payload.erase("ciphertextByteCount");
            sealed.payload["version"] = "kavri.private-beta-operation.v1";
            sealed.payload["frameType"] = "chunk";
            sealed.payload["requestId"] = request.at("requestId");
            chunks.push_back(descriptor);
            if (sealAudio) sealedChunks.push_back(std::move(sealed));
        }
        const auto wrapAAD = Crypto::requestKeyWrapAAD(parsed);
        Json json = Json::object();
        json["version"] = "kavri.private-beta-operation.v1";
        json["frameType"] = "manifest";
        json["request"] = request;
        json["sampleRateHz"] = PrivateBetaOperationStages::sampleRateHz(parsed.stage());
        json["channelCount"] = 1;
        // frameCount is the last range's end, or 0 with no ranges.
        json["frameCount"] = ranges.empty() ? 0 : ranges.back().second;
        json["analysisPlaintextSha256"] = sha256Hex(plaintext);
        json["wrappedRequestKey"] =
            base64Encode(Crypto::sealCiphertextThenTag(requestKey, pairKey, keyWrapNonce, wrapAAD));
        json["keyWrapNonce"] = base64Encode(keyWrapNonce);
        json["keyWrapAadSha256"] = sha256Hex(wrapAAD);
        json["chunks"] = chunks;
        if (recordingRecord) {
            // A stage that carries no recording record gets a one-byte associated data, so the
            // reader meets a descriptor the stage does not call for.
            const auto aad = PrivateBetaOperationStages::carriesRecordingRecord(parsed.stage())
                                 ? Crypto::recordingRecordAAD(parsed)
                                 : Bytes(1, 0);
            sealedRecordingRecord = Crypto::sealCiphertextThenTag(
                *recordingRecord, requestKey, Crypto::recordingRecordNonce(), aad);
            Json descriptor = Json::object();
            descriptor["nonce"] = base64Encode(Crypto::recordingRecordNonce());
            descriptor["aeadAadSha256"] = sha256Hex(aad);
            descriptor["ciphertextByteCount"] = sealedRecordingRecord.size();
            descriptor["ciphertextSha256"] = sha256Hex(sealedRecordingRecord);
            json["recordingRecord"] = descriptor;
        }
        return json;
    }
};

// Two chunks: one second at 16 kHz and then 160 samples more.
PhoneOperation transcription() {
    return PhoneOperation::of("transcribe", {{0, 16'000}, {16'000, 16'160}});
}

// True only for an invalidValue error; no throw, or another case, counts as read.
bool refused(const Json& json, Clock::time_point at = now) {
    return testing::thrownCase<PrivateBetaOperationError>([&] {
               PrivateBetaAnalysisManifest manifest(json, at);
           }) == PrivateBetaOperationError::Case::invalidValue;
}

TEST(PrivateBetaAnalysisManifestTest, IndependentManifestsReadWithTheirDigests) {
    for (const char* name : {"transcribe", "copy", "update"}) {
        const auto& op = vectors().at(name);
        const PrivateBetaAnalysisManifest manifest(toJson(op.at("manifest")), now);
        EXPECT_EQ(manifest.manifestSHA256(), op.at("manifestSha256").get<std::string>()) << name;
        const PrivateBetaAnalysisManifest again(manifest.json(), now);
        EXPECT_EQ(again, manifest) << name;
        EXPECT_TRUE(OperationJSONEquality::same(manifest.json(), toJson(op.at("manifest"))))
            << name;
        EXPECT_EQ(JsonWriter::platformStyle(again.json()),
                  JsonWriter::platformStyle(manifest.json()))
            << name;
        // A copy shares the written bytes with its source, so both return the same string object.
        PrivateBetaAnalysisManifest copy = again;
        EXPECT_EQ(copy.recordJSON(), JsonWriter::platformStyle(manifest.json())) << name;
        EXPECT_EQ(&copy.recordJSON(), &again.recordJSON()) << name;
        // After assignment, the copy's text follows its new value.
        copy = PrivateBetaAnalysisManifest(toJson(vectors().at("transcribe").at("manifest")), now);
        EXPECT_EQ(copy.recordJSON(), JsonWriter::platformStyle(copy.json())) << name;
    }
}

// Reversing the key order changes neither the value nor the digest, since the canonical writer
// ignores JSON order.
TEST(PrivateBetaAnalysisManifestTest, KeyOrderChangesNothing) {
    const Json json = toJson(vectors().at("copy").at("manifest"));
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    Json reversed = Json::object();
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) reversed[*key] = json.at(*key);
    const PrivateBetaAnalysisManifest a(json, now), b(reversed, now);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.manifestSHA256(), b.manifestSHA256());
}

// The whole road of the audio: the phone seals two chunks, the computer derives the pair key
// from its own key, unwraps the request key, checks each arriving chunk against the manifest
// and opens it, and the plaintext is the one the manifest declared.
TEST(PrivateBetaAnalysisManifestTest, RoundTripFromPhoneToOpenedAudio) {
    const auto& v = vectors();
    PhoneOperation phone = transcription();
    const PrivateBetaAnalysisManifest manifest(phone.manifest(), now);

    const P256OperationCredentials computer(
        std::make_unique<PlatformP256AgreementKey>(
            P256PrivateKey::fromScalar(hexBytes(v.at("computer").at("agreementScalar")))),
        std::make_unique<PlatformP256SigningKey>(P256PrivateKey::generate()));
    const auto& context = v.at("transcribe").at("context");
    // The computer derives the same pair key from its own scalar and the phone's public key under
    // the vector's context.
    const SecretBytes pairKey = computer.derivePairWrappingKey(
        hexBytes(v.at("phone").at("agreementPublicX963")),
        PrivateBetaPairWrappingContext(context.at("sessionID"), context.at("transcriptSHA256"),
                                       context.at("mobileDeviceKeyID"),
                                       context.at("desktopDeviceKeyID")));
    const SecretBytes requestKey = Crypto::openCiphertextThenTag(
        manifest.wrappedRequestKey(), pairKey.span(), manifest.keyWrapNonce(),
        Crypto::requestKeyWrapAAD(manifest.request()));
    ASSERT_EQ(requestKey.size(), 32u);

    Sha256 audio;
    ASSERT_EQ(phone.sealedChunks.size(), manifest.chunks().size());
    for (auto& sealed : phone.sealedChunks) {
        const PrivateBetaAnalysisChunk chunk(sealed.payload, std::move(sealed.body));
        // Each arriving chunk is matched to its declaration by its sequence.
        const auto& declared = manifest.chunks().at(static_cast<std::size_t>(chunk.sequence()));
        ASSERT_EQ(chunk.requestID(), manifest.request().requestID());
        ASSERT_EQ(chunk.nonce(), declared.nonce());
        ASSERT_EQ(chunk.aadSHA256(), declared.aadSHA256());
        ASSERT_EQ(chunk.ciphertextSHA256(), declared.ciphertextSHA256());
        ASSERT_EQ(static_cast<std::int64_t>(chunk.ciphertext().size()),
                  declared.ciphertextByteCount());
        const SecretBytes pcm = Crypto::openCiphertextThenTag(
            chunk.ciphertext(), requestKey.span(), chunk.nonce(),
            Crypto::analysisChunkAAD(manifest.request(), chunk.sequence(), chunk.startSample(),
                                     chunk.endSample()));
        audio.update(pcm.data(), pcm.size());
    }
    // The streaming digest of the opened audio must equal the declared plaintext digest.
    EXPECT_EQ(lowerHex(audio.finish()), manifest.analysisPlaintextSHA256());
}

TEST(PrivateBetaAnalysisManifestTest, OpeningRefusesEverythingOutOfPlace) {
    PhoneOperation phone = transcription();
    const PrivateBetaAnalysisManifest manifest(phone.manifest(), now);
    const Bytes key = phone.requestKey;
    const auto& first = phone.sealedChunks.at(0).body;
    const auto& second = phone.sealedChunks.at(1).body;
    const auto aad0 = Crypto::analysisChunkAAD(manifest.request(), 0, 0, 16'000);
    const auto aad1 = Crypto::analysisChunkAAD(manifest.request(), 1, 16'000, 16'160);
    auto flipped = [](Bytes bytes, std::size_t index) {
        bytes[index] ^= 0x01;
        return bytes;
    };
    // Only cryptographicFailure counts; an open that succeeds returns false.
    auto fails = [](const std::function<void()>& open) {
        try {
            open();
        } catch (const PrivateBetaOperationError& error) {
            return error.kind() == PrivateBetaOperationError::Case::cryptographicFailure;
        }
        return false;
    };
    const auto nonce0 = Crypto::analysisChunkNonce(0), nonce1 = Crypto::analysisChunkNonce(1);
    EXPECT_NO_THROW(Crypto::openCiphertextThenTag(first, key, nonce0, aad0));
    EXPECT_TRUE(fails([&] { Crypto::openCiphertextThenTag(first, key, nonce0, aad1); }))
        << "wrong associated data";
    EXPECT_TRUE(fails([&] { Crypto::openCiphertextThenTag(first, flipped(key, 3), nonce0, aad0); }))
        << "wrong key";
    EXPECT_TRUE(fails([&] {
        Crypto::openCiphertextThenTag(flipped(first, 100), key, nonce0, aad0);
    })) << "ciphertext";
    EXPECT_TRUE(fails([&] {
        // The body is ciphertext then tag, so size - 2 falls inside the 16-byte tag.
        Crypto::openCiphertextThenTag(flipped(first, first.size() - 2), key, nonce0, aad0);
    })) << "tag";
    // Chunk 1's body under chunk 0's nonce and associated data.
    EXPECT_TRUE(fails([&] { Crypto::openCiphertextThenTag(second, key, nonce0, aad0); }))
        << "reordered chunk";
    EXPECT_TRUE(fails([&] { Crypto::openCiphertextThenTag(first, key, nonce1, aad1); }))
        << "chunk under another place";
    EXPECT_TRUE(fails([&] {
        Crypto::openCiphertextThenTag(manifest.wrappedRequestKey(), flipped(phone.pairKey, 0),
                                      manifest.keyWrapNonce(),
                                      Crypto::requestKeyWrapAAD(manifest.request()));
    })) << "wrong pair key";
}

struct Row {
    const char* name;
    std::function<Json()> build;
};

// The phone is taken by value, so each row bends its own copy; the change is made after every
// digest is bound.
Json bent(PhoneOperation phone, const std::function<void(Json&)>& change) {
    Json json = phone.manifest();
    change(json);
    return json;
}

Json built(PhoneOperation phone) {
    return phone.manifest();
}

PhoneOperation withRanges(PhoneOperation phone,
                          std::vector<std::pair<std::int64_t, std::int64_t>> ranges) {
    phone.ranges = std::move(ranges);
    return phone;
}

// Set before manifest(), so the key-wrap and chunk associated data follow the new duration.
PhoneOperation withDuration(PhoneOperation phone, std::int64_t milliseconds) {
    phone.request["durationMilliseconds"] = milliseconds;
    return phone;
}

// One refusal per check of the reader, in the reader's order; each row bends one thing and
// rebinds every digest that does not belong to the check aimed at.
TEST(PrivateBetaAnalysisManifestTest, RefusalTable) {
    const PhoneOperation t = transcription();
    const PhoneOperation copy = PhoneOperation::of("copy", {{0, 48'000}, {48'000, 48'480}});
    // The update stage carries no audio, so it has no ranges.
    const PhoneOperation update = PhoneOperation::of("update", {});
    const std::vector<Row> rows = {
        {"a twelfth key", [&] { return bent(t, [](Json& j) { j["extra"] = 1; }); }},
        {"a key missing", [&] { return bent(t, [](Json& j) { j.erase("chunks"); }); }},
        {"recordingRecord null",
         [&] { return bent(copy, [](Json& j) { j["recordingRecord"] = nullptr; }); }},
        {"version",
         [&] {
             return bent(t, [](Json& j) { j["version"] = "kavri.private-beta-operation.v2"; });
         }},
        {"frame type", [&] { return bent(t, [](Json& j) { j["frameType"] = "request"; }); }},
        {"request not an object",
         [&] { return bent(t, [](Json& j) { j["request"] = Json::array(); }); }},
        {"sample rate as text",
         [&] { return bent(t, [](Json& j) { j["sampleRateHz"] = "16000"; }); }},
        {"two channels", [&] { return bent(t, [](Json& j) { j["channelCount"] = 2; }); }},
        {"negative frames", [&] { return bent(t, [](Json& j) { j["frameCount"] = -1; }); }},
        {"frames past four hours",
         [&] { return bent(t, [](Json& j) { j["frameCount"] = 230'400'001; }); }},
        {"frames overflowing",
         [&] { return bent(t, [](Json& j) { j["frameCount"] = INT64_MAX / 10; }); }},
        {"rate overflowing",
         [&] { return bent(t, [](Json& j) { j["sampleRateHz"] = INT64_MAX / 2; }); }},
        {"plaintext digest upper case",
         [&] {
             return bent(t, [](Json& j) { j["analysisPlaintextSha256"] = std::string(64, 'A'); });
         }},
        {"wrapped key of 47 bytes",
         [&] {
             return bent(t, [](Json& j) { j["wrappedRequestKey"] = base64Encode(Bytes(47, 1)); });
         }},
        {"wrapped key of 49 bytes",
         [&] {
             return bent(t, [](Json& j) { j["wrappedRequestKey"] = base64Encode(Bytes(49, 1)); });
         }},
        {"wrapped key with a line break",
         [&] {
             return bent(t, [](Json& j) {
                 std::string text = j["wrappedRequestKey"];
                 j["wrappedRequestKey"] = text.substr(0, 32) + "\n" + text.substr(32);
             });
         }},
        {"key wrap nonce in the URL alphabet",
         [&] { return bent(t, [](Json& j) { j["keyWrapNonce"] = "DQ0NDQ0NDQ0NDQ-_"; }); }},
        {"key wrap nonce of 11 bytes",
         [&] { return bent(t, [](Json& j) { j["keyWrapNonce"] = base64Encode(Bytes(11, 13)); }); }},
        {"key wrap digest of 63",
         [&] { return bent(t, [](Json& j) { j["keyWrapAadSha256"] = std::string(63, 'a'); }); }},
        {"chunks not an array",
         [&] { return bent(t, [](Json& j) { j["chunks"] = Json::object(); }); }},
        {"a chunk not an object",
         [&] { return bent(t, [](Json& j) { j["chunks"].push_back(1); }); }},
        {"1441 chunks",
         [&] {
             // 1441 copies of the first chunk, refused by the count check before any sequence
             // check.
             return bent(t, [](Json& j) {
                 Json chunks = Json::array();
                 for (int i = 0; i < 1441; ++i) chunks.push_back(j["chunks"][0]);
                 j["chunks"] = chunks;
             });
         }},
        {"request refused",
         [&] { return bent(t, [](Json& j) { j["request"]["stage"] = "Transcribe"; }); }},
        {"48 kHz for a transcription",
         [&] { return bent(t, [](Json& j) { j["sampleRateHz"] = 48'000; }); }},
        {"16 kHz for a copy",
         [&] { return bent(copy, [](Json& j) { j["sampleRateHz"] = 16'000; }); }},
        {"a chunk descriptor refused",
         [&] { return bent(t, [](Json& j) { j["chunks"][1]["extra"] = 0; }); }},
        {"a chunk past 480000 samples",
         [&] {
             // One sample past ten seconds at 48 kHz.
             return built(withRanges(copy, {{0, 480'001}}));
         }},
        {"audio stage without frames",
         [&] { return bent(withRanges(t, {}), [](Json& j) { j["frameCount"] = 0; }); }},
        {"frames a millisecond short",
         [&] {
             // 15,983 × 1000 - 1000 × 16,000 = -17,000, beyond the 16,000 allowed.
             return built(withRanges(withDuration(t, 1'000), {{0, 15'983}}));
         }},
        {"frames a millisecond long",
         [&] {
             // +17,000, beyond the 16,000 allowed.
             return built(withRanges(withDuration(t, 1'000), {{0, 16'017}}));
         }},
        {"chunks for an update",
         [&] {
             return built(withRanges(update, {{0, 480}}));
         }},
        {"frames for an update",
         [&] { return bent(update, [](Json& j) { j["frameCount"] = 1; }); }},
        {"audio digest for an update",
         [&] {
             return bent(update,
                         [](Json& j) { j["analysisPlaintextSha256"] = std::string(64, 'a'); });
         }},
        {"a chunk past ten seconds",
         [&] {
             // At 10,000 ms, 160,001 frames is within a millisecond of the duration, so only the
             // ten-second span check refuses.
             return built(withRanges(withDuration(t, 10'000), {{0, 160'001}}));
         }},
        {"key wrap digest of other bytes",
         [&] { return bent(t, [](Json& j) { j["keyWrapAadSha256"] = std::string(64, 'a'); }); }},
        {"chunks out of order",
         [&] { return bent(t, [](Json& j) { std::swap(j["chunks"][0], j["chunks"][1]); }); }},
        {"a gap",
         [&] {
             // The second chunk starts at 8,001, not at the previous end of 8,000.
             return built(withRanges(t, {{0, 8'000}, {8'001, 16'160}}));
         }},
        {"an overlap",
         [&] {
             return built(withRanges(t, {{0, 8'000}, {7'999, 16'160}}));
         }},
        {"not starting at zero",
         [&] {
             return built(withRanges(t, {{1, 16'160}}));
         }},
        {"a nonce repeated",
         [&] {
             // Chunk 1 takes chunk 0's nonce, so the set of seen nonces refuses it.
             return bent(t, [](Json& j) { j["chunks"][1]["nonce"] = j["chunks"][0]["nonce"]; });
         }},
        {"another chunk's nonce",
         [&] {
             return bent(t, [](Json& j) {
                 j["chunks"][0]["nonce"] = base64Encode(Crypto::analysisChunkNonce(5));
             });
         }},
        {"another chunk's associated data",
         [&] {
             return bent(t, [](Json& j) {
                 j["chunks"][0]["aeadAadSha256"] = j["chunks"][1]["aeadAadSha256"];
             });
         }},
        {"ciphertext a byte short",
         [&] {
             // 335 bytes against the 336 that 160 samples need.
             return bent(t, [](Json& j) { j["chunks"][1]["ciphertextByteCount"] = 2 * 160 + 15; });
         }},
        {"ciphertext a byte long",
         [&] {
             return bent(t, [](Json& j) { j["chunks"][1]["ciphertextByteCount"] = 2 * 160 + 17; });
         }},
        {"frames beyond the last chunk",
         [&] { return bent(t, [](Json& j) { j["frameCount"] = 16'161; }); }},
        {"recording record not an object",
         [&] { return bent(copy, [](Json& j) { j["recordingRecord"] = 1; }); }},
        {"recording record descriptor refused",
         [&] {
             return bent(copy, [](Json& j) { j["recordingRecord"]["ciphertextByteCount"] = 16; });
         }},
        {"recording record for a transcription",
         [&] {
             // A transcription does not call for a recording record.
             PhoneOperation phone = t;
             phone.recordingRecord = Bytes(4, 1);
             return built(phone);
         }},
        {"recording record with another nonce",
         [&] {
             return bent(copy, [](Json& j) {
                 j["recordingRecord"]["nonce"] = base64Encode(Crypto::analysisChunkNonce(0));
             });
         }},
        {"recording record with other associated data",
         [&] {
             return bent(copy, [](Json& j) {
                 j["recordingRecord"]["aeadAadSha256"] = std::string(64, 'a');
             });
         }},
        {"a copy without its recording record",
         [&] {
             // A copy calls for a recording record, so leaving it out is refused.
             PhoneOperation phone = copy;
             phone.recordingRecord.reset();
             return built(phone);
         }},
    };
    for (const auto& row : rows) EXPECT_TRUE(refused(row.build())) << row.name;

    // The same builder's untouched forms, and the edges just inside each bound, are read.
    const std::vector<Row> accepted = {
        {"transcription", [&] { return built(t); }},
        {"copy", [&] { return built(copy); }},
        {"update", [&] { return built(update); }},
        {"frames within a millisecond below",
         [&] {
             // 15,984 gives -16,000, exactly the rate, and is read.
             return built(withRanges(withDuration(t, 1'000), {{0, 15'984}}));
         }},
        {"frames within a millisecond above",
         [&] {
             // 16,016 gives +16,000, exactly the rate, and is read.
             return built(withRanges(withDuration(t, 1'000), {{0, 16'016}}));
         }},
        {"ten seconds at 16 kHz",
         [&] {
             // 160,000 samples, the longest chunk allowed at 16 kHz.
             return built(withRanges(withDuration(t, 10'000), {{0, 160'000}}));
         }},
        {"ten seconds at 48 kHz",
         [&] {
             return built(withRanges(withDuration(copy, 10'000), {{0, 480'000}}));
         }},
    };
    for (const auto& row : accepted) EXPECT_FALSE(refused(row.build())) << row.name;
}

TEST(PrivateBetaAnalysisManifestTest, FourHoursIn1440ChunksIsTheLongestManifest) {
    PhoneOperation longest = withDuration(transcription(), 14'400'000);
    // Only declared, so hours of audio need not be sealed.
    longest.sealAudio = false;
    longest.ranges.clear();
    // 1440 chunks of 160,000 samples give 230,400,000 frames: 14,400,000 ms at 16 kHz.
    for (std::int64_t i = 0; i < 1'440; ++i)
        longest.ranges.emplace_back(i * 160'000, (i + 1) * 160'000);
    const PrivateBetaAnalysisManifest manifest(longest.manifest(), now);
    EXPECT_EQ(manifest.frameCount(), 230'400'000);
    EXPECT_EQ(manifest.chunks().size(), 1'440u);
    EXPECT_TRUE(refused(bent(longest, [](Json& j) { j["frameCount"] = 230'400'001; })));

    const PhoneOperation copy = PhoneOperation::of("copy", {{0, 48'000}, {48'000, 48'480}});
    // At 48 kHz the bound is 48,000 × 14,400 = 691,200,000 frames, so one frame more is refused.
    EXPECT_TRUE(refused(bent(copy, [](Json& j) { j["frameCount"] = 691'200'001; })));
}

TEST(PrivateBetaAnalysisManifestTest, RefusedFromTheMomentOfExpiry) {
    const Json json = toJson(vectors().at("transcribe").at("manifest"));
    const auto expires = timeOf("2025-03-01T14:00:00.000Z");
    // One millisecond before the expiry is still read.
    EXPECT_FALSE(refused(json, expires - std::chrono::milliseconds(1)));
    // The time is first taken to the nearest microsecond, then down to the millisecond.
    EXPECT_FALSE(refused(json, expires - std::chrono::nanoseconds(600)));
    EXPECT_TRUE(refused(json, expires - std::chrono::nanoseconds(400)));
    EXPECT_TRUE(refused(json, expires));
    EXPECT_TRUE(refused(json, expires + std::chrono::hours(1)));
}

}  // namespace
}  // namespace kavri::privatebetaanalysismanifesttest
