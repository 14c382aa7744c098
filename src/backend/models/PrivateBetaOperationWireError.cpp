/*
 * Builds the wire error by giving KavriError its type and domain names, the case's position as the
 * code, and the case name as the description.
 */
#include "backend/models/PrivateBetaOperationWireError.hpp"

namespace kavri {

namespace {
const char* caseName(PrivateBetaOperationWireError::Case kind) {
    switch (kind) {
        case PrivateBetaOperationWireError::Case::invalidFrame:
            return "invalidFrame";
        case PrivateBetaOperationWireError::Case::invalidMessage:
            return "invalidMessage";
        case PrivateBetaOperationWireError::Case::expired:
            return "expired";
    }
    // This is reached only when kind holds a value outside the three cases; such a value is
    // described as invalidMessage.
    return "invalidMessage";
}
}  // namespace

PrivateBetaOperationWireError::PrivateBetaOperationWireError(Case kind)
    : KavriError("PrivateBetaOperationWireError",
                 "CompanionBackendCore.PrivateBetaOperationWireError", static_cast<int>(kind),
                 caseName(kind)),
      kind_(kind) {}

}  // namespace kavri
