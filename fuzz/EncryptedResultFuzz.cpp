// Feeds arbitrary documents through the strict reader into the encrypted result. Refusals must be
// the protocol's own errors; an accepted result must write back to bytes that read to an equal
// result with the same record signature message.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/PrivateBetaEncryptedResult.hpp"
#include "platform/json/JsonWriter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kavri;
    // 2025-03-01T12:00:00.000Z, an hour after the seeds' results were created.
    const auto now =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1'740'830'400'000));
    try {
        const Json json = StrictOperationJSON::decode(
            std::string_view(reinterpret_cast<const char*>(data), size));
        const PrivateBetaEncryptedResult result(json, now);
        const PrivateBetaEncryptedResult again(
            StrictOperationJSON::decode(JsonWriter::platformStyle(result.json())), now);
        if (!(again == result) ||
            PrivateBetaOperationCrypto::resultRecordSignatureMessage(again) !=
                PrivateBetaOperationCrypto::resultRecordSignatureMessage(result)) {
            __builtin_trap();
        }
    } catch (const PrivateBetaOperationWireError&) {
    } catch (const PrivateBetaOperationError&) {
    }
    return 0;
}
