/*
 * Makes the default unavailable error of every notes engine the outline-model-not-installed
 * backend error.
 */
#include "backend/models/OutlineGenerationEngine.hpp"

#include "backend/host/CompanionBackendError.hpp"

namespace kavri {

std::exception_ptr OutlineGenerationEngine::unavailableError() const {
    return std::make_exception_ptr(CompanionBackendError::outlineModelNotInstalled());
}

}  // namespace kavri
