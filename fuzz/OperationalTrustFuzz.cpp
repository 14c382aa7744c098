// Feeds arbitrary documents through the strict reader into the operational trust. Refusals must
// be the protocol's own errors; an accepted trust must write back to bytes that read to an equal
// trust that admits the same request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "backend/jobs/PrivateBetaOperationalTrust.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "platform/json/JsonWriter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kavri;
    // 2025-03-01T11:00:00.000Z, three hours before the seeds' trusts expire.
    const auto now =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1'740'826'800'000));
    try {
        const Json json = StrictOperationJSON::decode(
            std::string_view(reinterpret_cast<const char*>(data), size));
        const PrivateBetaOperationalTrust trust(json, now);
        const PrivateBetaOperationalTrust again(
            StrictOperationJSON::decode(JsonWriter::platformStyle(trust.json())), now);
        if (!(again == trust)) __builtin_trap();
    } catch (const PrivateBetaOperationWireError&) {
    } catch (const PrivateBetaOperationError&) {
    }
    return 0;
}
