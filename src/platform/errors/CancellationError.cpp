/*
 * Builds the cancellation error with code 0 and the description "CancellationError()".
 */
#include "platform/errors/CancellationError.hpp"

namespace kavri {

CancellationError::CancellationError()
    : KavriError("CancellationError", "Swift.CancellationError", 0, "CancellationError()") {}

}  // namespace kavri
