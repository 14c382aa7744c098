// Feeds arbitrary bytes to the continuity record's reader. It must never throw or crash; a record
// that proves continuity must hold the boot, the version and a last-seen time at or before now,
// and writing that record back must prove continuity again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/pairing/PrivateBetaOperationContinuity.hpp"
#include "platform/json/JsonReader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kavri;
    using Continuity = PrivateBetaOperationContinuity;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string boot = "bootsession:8F6A2C1E-0B9D-4E21-A5C3-7D1E2F3A4B5C";
    // 2025-03-01T11:00:00.000Z.
    const UtcMilliseconds now{std::chrono::milliseconds(1'740'826'800'000)};
    if (!Continuity::recordProves(bytes, boot, now)) return 0;
    const auto json = JsonReader::plain(bytes, 2);
    if (!json || !json->is_object()) __builtin_trap();
    const auto lastSeen = PrivateBetaOperationUTC::date(json->at("lastSeenUtc").get<std::string>());
    if (!lastSeen || *lastSeen > now || json->at("bootIdentity") != boot) __builtin_trap();
    if (json->at("version") != std::string(Continuity::version)) __builtin_trap();
    if (!Continuity::recordProves(Continuity::recordBytes(boot, *lastSeen), boot, now)) {
        __builtin_trap();
    }
    if (Continuity::recordProves(bytes, boot + "x", now)) __builtin_trap();
    return 0;
}
