// Feeds arbitrary plaintexts to the notes request reader of a "write_outline" operation.
// Refusals must be the reader's own errors; an accepted request must write back to bytes whose
// run reads equal.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "FuzzOperationRequest.hpp"
#include "backend/jobs/PrivateBetaOutlineRequest.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "platform/json/JsonWriter.hpp"
#include "rules/KavriRulesError.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kavri;
    static const PrivateBetaOperationRequest request = fuzzing::operationRequest("write_outline");
    try {
        const PrivateBetaOutlineRequest outline(
            std::string_view(reinterpret_cast<const char*>(data), size), request);
        // Written back, escaped slashes may take the text past the plaintext limit; such a text
        // is compared through the strict reader alone.
        const std::string bytes = JsonWriter::platformStyle(outline.json());
        const bool fits = bytes.size() <= PrivateBetaOutlineRequest::maximumPlaintextBytes;
        const PrivateBetaOutlineRequest again =
            fits ? PrivateBetaOutlineRequest(bytes, request)
                 : PrivateBetaOutlineRequest(
                       OutlineRun(StrictOperationJSON::decode(bytes).at("run")));
        if (!(again == outline)) __builtin_trap();
    } catch (const PrivateBetaOperationWireError&) {
    } catch (const PrivateBetaOperationError&) {
    } catch (const KavriRulesError&) {
    }
    return 0;
}
