// Feeds arbitrary documents to the readers of the result request, missing chunks (against a
// manifest with and one without a recording record), import acknowledgement, progress,
// completion, job request and withdrawal, chosen by the first byte. Only invalidMessage may leave
// a reader; an accepted record written, decoded strictly and read again must be equal.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "FuzzAnalysisManifests.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/PrivateBetaOperationCompletion.hpp"
#include "backend/protocol/PrivateBetaOperationImportAcknowledgement.hpp"
#include "backend/protocol/PrivateBetaOperationJobRequest.hpp"
#include "backend/protocol/PrivateBetaOperationMissingChunks.hpp"
#include "backend/protocol/PrivateBetaOperationProgress.hpp"
#include "backend/protocol/PrivateBetaOperationResultRequest.hpp"
#include "platform/json/JsonWriter.hpp"

namespace {

using namespace kavri;

// Runs a reader or constructor: a refusal other than invalidMessage is a finding.
template <typename Make>
auto accepted(Make make) -> std::optional<decltype(make())> {
    try {
        return make();
    } catch (const PrivateBetaOperationWireError& error) {
        if (error.kind() != PrivateBetaOperationWireError::Case::invalidMessage) __builtin_trap();
        return std::nullopt;
    }
}

// What holds of an accepted record may not throw either.
template <typename Check>
void mustHold(Check check) {
    try {
        if (!check()) __builtin_trap();
    } catch (...) {
        __builtin_trap();
    }
}

Json rewritten(const Json& json) {
    return StrictOperationJSON::decode(JsonWriter::platformStyle(json));
}

// Reads json with read; an accepted record, written and read again, must be equal.
template <typename Read>
void roundTrip(const Json& json, Read read) {
    const auto record = accepted([&] { return read(json); });
    if (record) mustHold([&] { return read(rewritten(record->json())) == *record; });
}

void acknowledgementAndCompletion(const Json& json) {
    const auto now = fuzzing::manifestNow;
    const auto acknowledgement =
        accepted([&] { return PrivateBetaOperationImportAcknowledgement(json, now); });
    if (!acknowledgement) return;
    mustHold([&] {
        return PrivateBetaOperationImportAcknowledgement(rewritten(acknowledgement->json()), now) ==
               *acknowledgement;
    });
    const auto completion =
        accepted([&] { return PrivateBetaOperationCompletion(*acknowledgement, now); });
    if (!completion) return;
    mustHold([&] {
        return completion->importAcknowledgementSHA256() ==
                   acknowledgement->canonicalPayloadSHA256() &&
               PrivateBetaOperationCompletion(rewritten(completion->json())) == *completion;
    });
}

void readRecord(std::uint8_t selector, const Json& json) {
    const auto now = fuzzing::manifestNow;
    switch (selector % 8) {
        case 0:
            return roundTrip(
                json, [&](const Json& j) { return PrivateBetaOperationResultRequest(j, now); });
        case 1:
            return roundTrip(json, [&](const Json& j) {
                return PrivateBetaOperationMissingChunks(j, fuzzing::manifestWithRecordingRecord(),
                                                         now);
            });
        case 2:
            return roundTrip(json, [&](const Json& j) {
                return PrivateBetaOperationMissingChunks(
                    j, fuzzing::manifestWithoutRecordingRecord(), now);
            });
        case 3:
            return acknowledgementAndCompletion(json);
        case 4:
            return roundTrip(json, [](const Json& j) { return PrivateBetaOperationProgress(j); });
        case 5:
            return roundTrip(json, [](const Json& j) { return PrivateBetaOperationCompletion(j); });
        case 6:
            return roundTrip(json, [](const Json& j) { return PrivateBetaOperationJobRequest(j); });
        default:
            return roundTrip(json, [](const Json& j) { return PrivateBetaOperationWithdrawn(j); });
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Json json;
    try {
        json = StrictOperationJSON::decode(
            std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    } catch (const PrivateBetaOperationWireError&) {
        return 0;
    }
    readRecord(data[0], json);
    return 0;
}
