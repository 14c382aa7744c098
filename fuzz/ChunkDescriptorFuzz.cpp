// Feeds arbitrary input into the three readers of sealed-blob descriptions. The first byte
// chooses the reader: the chunk descriptor, the recording-record descriptor, or the arriving
// chunk, whose JSON payload and body are split at the first zero byte (which JSON never holds
// raw). A fourth choice fills in the body's true digest so the chunk's later checks are reached.
// Refusals must be the protocol's own error; whatever is read must read back equal.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/PrivateBetaAnalysisChunk.hpp"
#include "backend/protocol/PrivateBetaAnalysisChunkDescriptor.hpp"
#include "backend/protocol/PrivateBetaRecordingRecordDescriptor.hpp"
#include "platform/crypto/Sha256.hpp"

namespace {

using namespace kavri;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

void readChunk(Json json, std::vector<std::uint8_t> body, bool fillDigest) {
    if (fillDigest && json.is_object()) {
        json["ciphertextSha256"] = Sha256::hexDigest(
            std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    }
    const PrivateBetaAnalysisChunk chunk(json, body);
    check(PrivateBetaAnalysisChunk(chunk.json(), body) == chunk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t choice = data[0] % 4;
    const std::uint8_t* rest = data + 1;
    const std::uint8_t* end = data + size;
    const std::uint8_t* split = choice >= 2 ? std::find(rest, end, std::uint8_t{0}) : end;
    Json json;
    try {
        json = StrictOperationJSON::decode(
            std::string_view(reinterpret_cast<const char*>(rest), split - rest));
    } catch (const PrivateBetaOperationWireError&) {
        return 0;
    }
    try {
        if (choice == 0) {
            const PrivateBetaAnalysisChunkDescriptor descriptor(json);
            check(PrivateBetaAnalysisChunkDescriptor(descriptor.json()) == descriptor);
        } else if (choice == 1) {
            const PrivateBetaRecordingRecordDescriptor descriptor(json);
            check(PrivateBetaRecordingRecordDescriptor(descriptor.json()) == descriptor);
        } else {
            std::vector<std::uint8_t> body(split == end ? end : split + 1, end);
            readChunk(json, std::move(body), choice == 3);
        }
    } catch (const PrivateBetaOperationError&) {
    }
    return 0;
}
