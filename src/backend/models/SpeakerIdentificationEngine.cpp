/*
 * Default behaviour for the engine contract: provenance matching goes through isRun, the standard
 * unavailable error is wrapped for rethrowing, and pass dispatch serves only the core pass.
 */
#include "backend/models/SpeakerIdentificationEngine.hpp"

#include "backend/host/CompanionBackendError.hpp"
#include "backend/models/SpeakerPassUnsupported.hpp"

namespace kavri {

bool SpeakerIdentificationEngine::produced(const SpeakerIdentificationProvenance& given) const {
    return given.isRun(provenance());
}

std::exception_ptr SpeakerIdentificationEngine::unavailableError() const {
    return std::make_exception_ptr(CompanionBackendError::speakerIdentificationUnavailable());
}

SpeakerIdentificationResult SpeakerIdentificationEngine::identifySpeakers(
    std::span<const std::uint8_t> analysisAudio, SpeakerPass pass,
    const std::shared_ptr<TranscriptionCancellation>& cancellation,
    const EngineProgressCallback& progress) {
    // Refined and noise-removed passes fail here unless a subclass overrides this overload.
    if (pass != SpeakerPass::core) throw SpeakerPassUnsupported(pass, provenance().backendID);
    return identifySpeakers(analysisAudio, cancellation, progress);
}

}  // namespace kavri
