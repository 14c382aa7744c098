#pragma once
// Test-only: what the recording tests share: reading the vectors' manifests, and the PCM pattern
// the vectors were sealed from.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"

namespace kavri::recordingtesting {

// An hour into the vectors' requests, which expire three hours later.
inline std::chrono::system_clock::time_point readingTime() {
    return *PrivateBetaOperationUTC::date("2025-03-01T11:00:00.000Z");
}

inline PrivateBetaAnalysisManifest manifestOf(const Json& json) {
    return PrivateBetaAnalysisManifest(Json::parse(json.dump()), readingTime());
}

// Byte i is (7 i + seed) mod 256.
inline std::vector<std::uint8_t> pcm(std::size_t count, std::int64_t seed) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + static_cast<std::size_t>(seed)) & 0xff);
    return bytes;
}

inline std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A recording record (such as the vectors' "recordings/record-full.json") with its recording
// identifier replaced by recordingID everywhere it appears.
inline std::string renamedRecord(std::string record, const std::string& recordingID) {
    const std::string id = Json::parse(record)["recordingId"];
    for (auto at = record.find(id); at != std::string::npos; at = record.find(id, at))
        record.replace(at, id.size(), recordingID);
    return record;
}

}  // namespace kavri::recordingtesting
