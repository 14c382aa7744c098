/*
 * Default behaviour of the engine contract: the unavailable error, a provenance check that is
 * exact equality with provenance(), and a silent provenance equal to the engine's own.
 */
#include "backend/models/TranscriptionEngine.hpp"

#include "backend/host/CompanionBackendError.hpp"

namespace kavri {

std::exception_ptr TranscriptionEngine::unavailableError() const {
    return std::make_exception_ptr(CompanionBackendError::transcriptionBackendUnavailable());
}

bool TranscriptionEngine::produced(const TranscriptProvenance& given) const {
    return given == provenance();
}

TranscriptProvenance TranscriptionEngine::silentProvenance() const {
    return provenance();
}

}  // namespace kavri
