// Feeds arbitrary manifest bytes to the operation store's reader of a folder's stored request.
// Refusals must be the protocol's own errors; an accepted request must carry the folder's name
// and read back equal from its own JSON.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "backend/jobs/PrivateBetaPersistentOperationStore.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kavri;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The request identifiers of the seeds.
    for (const std::string_view folder :
         {"3d4befee5a5e155c95b071d2dfae12d1", "dc1b17782bd983291283090701aa3dd4"}) {
        try {
            const auto request = PrivateBetaPersistentOperationStore::storedRequest(bytes, folder);
            if (request.requestID() != folder) __builtin_trap();
            if (!(PrivateBetaOperationRequest(request.json()) == request)) __builtin_trap();
        } catch (const PrivateBetaOperationWireError&) {
        } catch (const PrivateBetaOperationError&) {
        }
    }
    return 0;
}
