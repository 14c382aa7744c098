// Feeds arbitrary documents through the strict reader into the analysis manifest. Refusals must
// be the protocol's own error; an accepted manifest must write back to an equal one with the
// same digest and the same stored bytes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"
#include "platform/json/JsonWriter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kavri;
    Json json;
    try {
        json = StrictOperationJSON::decode(
            std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const PrivateBetaOperationWireError&) {
        return 0;
    }
    // An hour after the seeds' requests were created, three before they expire.
    const auto now =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1'740'826'800'000));
    try {
        const PrivateBetaAnalysisManifest manifest(json, now);
        const PrivateBetaAnalysisManifest again(manifest.json(), now);
        if (!(again == manifest) || again.manifestSHA256() != manifest.manifestSHA256() ||
            JsonWriter::platformStyle(again.json()) != JsonWriter::platformStyle(manifest.json())) {
            __builtin_trap();
        }
    } catch (const PrivateBetaOperationError&) {
    }
    return 0;
}
