// Feeds arbitrary bytes to the fetch request reader. Only the protocol's own refusals may leave
// it; an accepted request names no chunk or one from 0 to 4,095, equals the request built from
// that value, and its range of sequences stays inside one operation's share.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "FuzzOperationRequest.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/protocol/PrivateBetaOperationRequest.hpp"
#include "backend/recordings/PrivateBetaRecordingFetch.hpp"

namespace {

const kavri::PrivateBetaOperationRequest& fetchRequest() {
    static const kavri::PrivateBetaOperationRequest request =
        kavri::fuzzing::operationRequest("fetch_recording");
    return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Fetch = kavri::PrivateBetaRecordingFetch;
    std::optional<Fetch> fetch;
    try {
        fetch.emplace(std::span<const std::uint8_t>(data, size), fetchRequest());
    } catch (const kavri::PrivateBetaOperationError&) {
        return 0;
    } catch (const kavri::PrivateBetaOperationWireError&) {
        return 0;
    }
    const auto first = fetch->firstChunk();
    if (size > Fetch::maximumPlaintextBytes) std::abort();
    if (first && (*first < 0 || *first >= Fetch::maximumChunkCount)) std::abort();
    if (!(Fetch(first) == *fetch)) std::abort();
    const auto range = fetch->sequences(Fetch::maximumChunkCount);
    if (range.length() < 0 || range.length() > Fetch::chunksPerOperation) std::abort();
    if (first && range.start != *first) std::abort();
    return 0;
}
