/*
 * Builds the operation error by handing KavriError its type and domain names, the case's position
 * as the code, and the case name as the description.
 */
#include "backend/models/PrivateBetaOperationError.hpp"

namespace kavri {

PrivateBetaOperationError::PrivateBetaOperationError(Case kind)
    : KavriError("PrivateBetaOperationError", "CompanionBackendCore.PrivateBetaOperationError",
                 static_cast<int>(kind),
                 kind == Case::invalidValue ? "invalidValue" : "cryptographicFailure"),
      kind_(kind) {}

}  // namespace kavri
