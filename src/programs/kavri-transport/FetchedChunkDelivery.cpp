/*
 * Sends a fetch's sealed chunks from disk in the order its sealed result gives. listedChunks opens
 * the result under the request key and reads its "chunks" array into sequence and digest pairs.
 * send then matches each listed sequence with a file the store reports for the request, failing
 * before anything is sent if one is missing. Only then does checkedChunk read each file, compare
 * its digest with the listed one and hand it to the callback, one chunk at a time.
 */
#include "programs/kavri-transport/FetchedChunkDelivery.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/jobs/PrivateBetaOperationInferenceProcessor.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/OperationRecordReading.hpp"
#include "backend/protocol/PrivateBetaOperationCrypto.hpp"
#include "backend/protocol/PrivateBetaOperationWireProtocol.hpp"
#include "backend/protocol/PrivateBetaResultCryptographicContext.hpp"
#include "platform/system/WholeFile.hpp"

namespace kavri {

namespace {

using Crypto = PrivateBetaOperationCrypto;

// The file stays empty until send finds it among the store's files by sequence.
struct ListedChunk {
    std::int64_t sequence = 0;
    std::string ciphertextSHA256;
    std::filesystem::path file;
};

// The sealed chunks the fetch's answer lists, in its order: "chunks" of the opened result.
std::vector<ListedChunk> listedChunks(const PrivateBetaPairKeyDeriving& pairKeyDeriver,
                                      const PrivateBetaAnalysisManifest& manifest,
                                      const PrivateBetaOperationalTrust& trust,
                                      const PrivateBetaEncryptedResult& result,
                                      std::chrono::system_clock::time_point now) {
    const auto& request = manifest.request();
    // Unwrapped for the given trust at now; its refusals reach the caller unchanged.
    const SecretBytes key = PrivateBetaOperationInferenceProcessor::openRequestKey(
        manifest, trust, pairKeyDeriver, now);
    // Built from the request, the manifest digest and the result's own creation and expiry times,
    // and passed to resultAAD as the associated data of the opening.
    const PrivateBetaResultCryptographicContext context(
        request, manifest.manifestSHA256(),
        std::chrono::system_clock::time_point(result.createdAt()),
        std::chrono::system_clock::time_point(result.expiresAt()));
    const SecretBytes answer = Crypto::openCiphertextThenTag(
        result.ciphertext(), key.span(), result.nonce(), Crypto::resultAAD(context));
    const auto bytes = answer.span();
    const Json object = StrictOperationJSON::decode(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    std::vector<ListedChunk> listed;
    const auto chunks = object.find("chunks");
    // nlohmann's find on a value that is not an object yields end() rather than throwing, so
    // testing the type after the lookup still holds.
    if (!object.is_object() || chunks == object.end() || !chunks->is_array()) {
        throw FetchedChunkUnchecked("the fetch's answer lists no chunks");
    }
    for (const Json& seal : *chunks) {
        const auto sequence = seal.find("sequence");
        const auto digest = seal.find("ciphertextSha256");
        // Each entry needs an integer "sequence" and a string "ciphertextSha256"; other keys are
        // ignored, and an empty array lists nothing, so nothing is sent.
        if (!seal.is_object() || sequence == seal.end() || !sequence->is_number_integer() ||
            digest == seal.end() || !digest->is_string()) {
            throw FetchedChunkUnchecked("the fetch's answer lists a chunk it does not name");
        }
        listed.push_back({sequence->get<std::int64_t>(), digest->get<std::string>(), {}});
    }
    return listed;
}

// The chunk as its file holds it now, which must be the sealed chunk its digest names (the
// record's own digest, which its message names).
PrivateBetaFetchedChunk checkedChunk(const std::string& requestID, const ListedChunk& chunk) {
    // One buffer of the largest body; readSizedInto yields nothing for a missing file or one
    // longer than this, and otherwise the count read, to which the buffer shrinks.
    std::vector<std::uint8_t> bytes(PrivateBetaOperationWireProtocol::maximumBodyBytes);
    const auto filled = WholeFile::readSizedInto(chunk.file, bytes);
    if (!filled) throw FetchedChunkUnchecked("a fetched chunk's file is missing or too long");
    bytes.resize(*filled);
    PrivateBetaFetchedChunk fetched(requestID, chunk.sequence, std::move(bytes));
    // The digest is computed by PrivateBetaFetchedChunk from the bytes just read and compared with
    // the one the sealed result lists.
    if (fetched.ciphertextSHA256() != chunk.ciphertextSHA256) {
        throw FetchedChunkUnchecked("a fetched chunk's file holds other bytes than its digest");
    }
    return fetched;
}

}  // namespace

void FetchedChunkDelivery::send(PrivateBetaPersistentOperationStore& store,
                                const PrivateBetaPairKeyDeriving& pairKeyDeriver,
                                const PrivateBetaAnalysisManifest& manifest,
                                const PrivateBetaOperationalTrust& trust,
                                const PrivateBetaEncryptedResult& result,
                                std::chrono::system_clock::time_point now,
                                const std::function<void(PrivateBetaFetchedChunk)>& send) {
    const auto& requestID = manifest.request().requestID();
    auto listed = listedChunks(pairKeyDeriver, manifest, trust, result, now);
    // Keyed by sequence; emplace keeps the first file when the store reports a sequence twice.
    std::map<std::int64_t, std::filesystem::path> files;
    for (auto& placed : store.fetchedChunkFiles(requestID))
        files.emplace(placed.sequence, std::move(placed.file));
    // Every listed chunk gets its file before any is read, so a missing file throws while nothing
    // has been sent.
    for (auto& chunk : listed) {
        const auto found = files.find(chunk.sequence);
        if (found == files.end()) throw FetchedChunkUnchecked("a fetched chunk's file is missing");
        chunk.file = found->second;
    }
    // Each chunk is read, checked and sent before the next is read, so at most one body is held; a
    // throw from the check or from send stops the rest.
    for (const auto& chunk : listed) send(checkedChunk(requestID, chunk));
}

}  // namespace kavri
