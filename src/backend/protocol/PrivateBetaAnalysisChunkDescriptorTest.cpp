/*
 * Table tests for the chunk descriptor, the recording record descriptor and the chunk payload.
 * Each table entry changes one field of a valid JSON object and says whether the object must still
 * be read. An accepted object must read back equal after being written; a refused one must throw
 * invalidValue. The chunk tests also tie the payload's digest to the body that arrives with it.
 */
#include "backend/protocol/PrivateBetaAnalysisChunkDescriptor.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/protocol/PrivateBetaAnalysisChunk.hpp"
#include "backend/protocol/PrivateBetaRecordingRecordDescriptor.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri::privatebetaanalysischunkdescriptortest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Repeated letters give digests of valid form that match no content. That is enough for the
// descriptors, which check only the form.
const std::string digestA(64, 'a');
const std::string digestB(64, 'b');
// Base64 of twelve bytes: 4b 56 43 01 then eight zero bytes.
const std::string nonceText = "S1ZDAQAAAAAAAAAA";

Json descriptorJSON() {
    return Json::parse(
        R"({"sequence":3,"startSample":0,"endSample":480000,"nonce":"S1ZDAQAAAAAAAAAA",
        "aeadAadSha256":")" +
        digestA + R"(","ciphertextByteCount":16,"ciphertextSha256":")" + digestB + R"("})");
}

// A valid recording record descriptor with four keys and 17 bytes, the smallest count its table
// accepts.
Json recordDescriptorJSON() {
    return Json::parse(R"({"nonce":"S1ZNAQAAAAAAAAAA","aeadAadSha256":")" + digestA +
                       R"(","ciphertextByteCount":17,"ciphertextSha256":")" + digestB + R"("})");
}

// The hexadecimal SHA-256 of the body, the form the chunk compares with ciphertextSha256.
std::string sha256Of(const Bytes& bytes) {
    return Sha256::hexDigest(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A valid payload for the given body; its digest is computed, so only the table entries that
// change a field make it invalid.
Json chunkJSON(const Bytes& body) {
    Json json = Json::parse(R"({"version":"kavri.private-beta-operation.v1","frameType":"chunk",
        "requestId":"0123456789abcdef0123456789abcdef","sequence":0,"startSample":0,"endSample":8,
        "nonce":"S1ZDAQAAAAAAAAAA","aeadAadSha256":")" +
                            digestA + R"("})");
    json["ciphertextSha256"] = sha256Of(body);
    return json;
}

// True only when the read throws PrivateBetaOperationError with case invalidValue; no throw, or
// another case, gives false.
bool refuses(const std::function<void()>& read) {
    return testing::thrownCase<PrivateBetaOperationError>(read) ==
           PrivateBetaOperationError::Case::invalidValue;
}

struct Change {
    const char* name;
    std::function<void(Json&)> apply;
    bool accepted;
};

TEST(PrivateBetaAnalysisChunkDescriptorTest, BoundsTable) {
    // The valid object has sequence 3, samples 0 to 480,000 (exactly the widest span) and a
    // tag-only 16-byte ciphertext, so each edge entry sits one step inside or past a limit. A
    // whole-valued floating number such as 3.0 reads as an integer, but 3.5, a boolean, text and
    // null do not. Nonces of the wrong length, with a line break or as a number are refused, as
    // are an upper-case or 63-digit digest, an extra key and a missing key.
    const std::vector<Change> changes = {
        {"as given", [](Json&) {}, true},
        {"sequence 1439", [](Json& j) { j["sequence"] = 1439; }, true},
        {"sequence 1440", [](Json& j) { j["sequence"] = 1440; }, false},
        {"sequence -1", [](Json& j) { j["sequence"] = -1; }, false},
        {"sequence 3.0", [](Json& j) { j["sequence"] = 3.0; }, true},
        {"sequence 3.5", [](Json& j) { j["sequence"] = 3.5; }, false},
        {"sequence true", [](Json& j) { j["sequence"] = true; }, false},
        {"sequence text", [](Json& j) { j["sequence"] = "3"; }, false},
        {"sequence null", [](Json& j) { j["sequence"] = nullptr; }, false},
        {"end 480001", [](Json& j) { j["endSample"] = 480001; }, false},
        {"end equals start", [](Json& j) { j["endSample"] = 0; }, false},
        {"start negative", [](Json& j) { j["startSample"] = -1; }, false},
        {"far range",
         [](Json& j) {
             // The start has no upper limit of its own: a range far from zero is accepted while
             // its width stays within 480,000.
             j["startSample"] = 1'000'000'000;
             j["endSample"] = 1'000'480'000;
         },
         true},
        {"huge end",
         [](Json& j) {
             // Since the start is zero, the width is INT64_MAX without overflow and must be
             // refused by the span limit.
             j["startSample"] = 0;
             j["endSample"] = INT64_MAX;
         },
         false},
        {"bytes 960016", [](Json& j) { j["ciphertextByteCount"] = 960016; }, true},
        {"bytes 15", [](Json& j) { j["ciphertextByteCount"] = 15; }, false},
        {"bytes 960017", [](Json& j) { j["ciphertextByteCount"] = 960017; }, false},
        {"nonce 11 bytes", [](Json& j) { j["nonce"] = "S1ZDAQAAAAAAAAA="; }, false},
        {"nonce 13 bytes", [](Json& j) { j["nonce"] = "S1ZDAQAAAAAAAAAAAA=="; }, false},
        {"nonce line break", [](Json& j) { j["nonce"] = "S1ZDAQAAAAAA\nAAAA"; }, false},
        {"nonce number", [](Json& j) { j["nonce"] = 12; }, false},
        {"digest upper case", [](Json& j) { j["aeadAadSha256"] = "A" + std::string(63, 'a'); },
         false},
        {"digest 63", [](Json& j) { j["ciphertextSha256"] = std::string(63, 'b'); }, false},
        {"digest number", [](Json& j) { j["ciphertextSha256"] = 1; }, false},
        {"extra key", [](Json& j) { j["requestId"] = "x"; }, false},
        {"missing key", [](Json& j) { j.erase("ciphertextSha256"); }, false},
    };
    // Each change starts from a fresh copy, so entries never combine.
    for (const auto& change : changes) {
        Json json = descriptorJSON();
        change.apply(json);
        if (change.accepted) {
            const PrivateBetaAnalysisChunkDescriptor descriptor(json);
            // Round trip: the written JSON must read again to an equal descriptor.
            EXPECT_EQ(PrivateBetaAnalysisChunkDescriptor(descriptor.json()), descriptor)
                << change.name;
        } else {
            EXPECT_TRUE(refuses([&] { PrivateBetaAnalysisChunkDescriptor{json}; })) << change.name;
        }
    }
    // A JSON array is not an object, and it must be refused as invalidValue like any other bad
    // input.
    EXPECT_TRUE(refuses([] { PrivateBetaAnalysisChunkDescriptor{Json::array()}; }));
}

TEST(PrivateBetaAnalysisChunkDescriptorTest, RecordingRecordDescriptorBounds) {
    // The recording record descriptor has its own limits: at least 17 bytes, a larger maximum, a
    // nonce only in the standard base64 alphabet, and exactly four keys, so adding a sequence key
    // is refused.
    const std::vector<Change> changes = {
        {"17 bytes", [](Json&) {}, true},
        {"16 bytes", [](Json& j) { j["ciphertextByteCount"] = 16; }, false},
        {"maximum", [](Json& j) { j["ciphertextByteCount"] = 12'582'928; }, true},
        {"past maximum", [](Json& j) { j["ciphertextByteCount"] = 12'582'929; }, false},
        {"nonce in the URL alphabet", [](Json& j) { j["nonce"] = "S1ZNAQAAAAAAAA-_"; }, false},
        {"nonce of 11 bytes", [](Json& j) { j["nonce"] = "S1ZNAQAAAAAAAAA="; }, false},
        {"fifth key", [](Json& j) { j["sequence"] = 0; }, false},
        {"digest upper", [](Json& j) { j["aeadAadSha256"] = std::string(64, 'A'); }, false},
    };
    for (const auto& change : changes) {
        Json json = recordDescriptorJSON();
        change.apply(json);
        if (change.accepted) {
            const PrivateBetaRecordingRecordDescriptor descriptor(json);
            EXPECT_EQ(PrivateBetaRecordingRecordDescriptor(descriptor.json()), descriptor)
                << change.name;
        } else {
            EXPECT_TRUE(refuses([&] { PrivateBetaRecordingRecordDescriptor{json}; }))
                << change.name;
        }
    }
}

TEST(PrivateBetaAnalysisChunkDescriptorTest, ChunkChecksItsBodyAndPayload) {
    const Bytes body(32, 0x11);
    // The body is both the ciphertext and the source of the payload's digest, so this chunk is
    // valid.
    const PrivateBetaAnalysisChunk chunk(chunkJSON(body), body);
    EXPECT_EQ(chunk.ciphertext(), body);
    // Reading json() back with the same body gives an equal chunk, since the payload holds every
    // field except the ciphertext.
    EXPECT_EQ(PrivateBetaAnalysisChunk(chunk.json(), body), chunk);

    Bytes other = body;
    other[0] ^= 1;
    // The payload's digest belongs to the original body, so the one-bit change to the received
    // body is caught.
    EXPECT_TRUE(refuses([&] { PrivateBetaAnalysisChunk(chunkJSON(body), other); }));
    // Both chunks are valid, but their bodies and digests differ, so they compare unequal.
    EXPECT_FALSE(PrivateBetaAnalysisChunk(chunkJSON(other), other) == chunk);

    const std::vector<Change> changes = {
        {"frame type manifest", [](Json& j) { j["frameType"] = "manifest"; }, false},
        {"version off by one", [](Json& j) { j["version"] = "kavri.private-beta-operation.v2"; },
         false},
        {"size key", [](Json& j) { j["ciphertextByteCount"] = 32; }, false},
        {"request id upper", [](Json& j) { j["requestId"] = "0123456789ABCDEF0123456789abcdef"; },
         false},
        {"request id 31", [](Json& j) { j["requestId"] = std::string(31, 'a'); }, false},
        {"span too long", [](Json& j) { j["endSample"] = 480001; }, false},
        {"sequence 1440", [](Json& j) { j["sequence"] = 1440; }, false},
    };
    for (const auto& change : changes) {
        // Only the payload changes; the body and its digest stay matched, so each refusal comes
        // from the changed field.
        Json json = chunkJSON(body);
        change.apply(json);
        EXPECT_TRUE(refuses([&] { PrivateBetaAnalysisChunk(json, body); })) << change.name;
    }
    // Bodies one byte short of the tag and one byte past the maximum are refused even though their
    // digests match.
    for (const std::size_t size : {std::size_t{15}, std::size_t{960'017}}) {
        const Bytes wrongSize(size, 0);
        EXPECT_TRUE(refuses([&] { PrivateBetaAnalysisChunk(chunkJSON(wrongSize), wrongSize); }))
            << size;
    }
    // The largest allowed body, 960,016 bytes, must be read.
    const Bytes largest(960'016, 0);
    EXPECT_NO_THROW(PrivateBetaAnalysisChunk(chunkJSON(largest), largest));
}

}  // namespace
}  // namespace kavri::privatebetaanalysischunkdescriptortest
