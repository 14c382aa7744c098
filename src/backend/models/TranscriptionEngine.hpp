#pragma once
// The contract of a transcription engine: a local engine program or a cloud model, held by
// std::shared_ptr. Routing code knows engines only through it.
//
// provenance, availability, unavailableError, produced and silentProvenance may be called from
// any thread at any time. transcribe blocks its calling thread until it returns or throws; it
// watches the token for cancels and pauses, and whatever it throws passes through the routing
// layer unchanged.

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string_view>

#include "backend/models/EngineProgress.hpp"
#include "backend/models/EngineProvenance.hpp"
#include "backend/models/TranscriptionCancellation.hpp"
#include "backend/models/TranscriptionEngineAvailability.hpp"
#include "backend/models/TranscriptionEngineResult.hpp"

namespace kavri {

class TranscriptionEngine {
  public:
    virtual ~TranscriptionEngine() = default;
    TranscriptionEngine(const TranscriptionEngine&) = delete;
    TranscriptionEngine& operator=(const TranscriptionEngine&) = delete;

    // For a language-routed engine, the routed backend; its results name the package that ran.
    virtual TranscriptProvenance provenance() const = 0;
    // Asked before every run and before the engine is offered.
    virtual TranscriptionEngineAvailability availability() const = 0;
    // What a caller throws when availability() is not installed. Default:
    // CompanionBackendError::transcriptionBackendUnavailable.
    virtual std::exception_ptr unavailableError() const;
    // Transcribes 16 kHz mono 16-bit little-endian PCM in the recording language the stage
    // runner resolved (a catalog language code or "auto"). cancellation is never null; progress
    // is called only while the call lasts.
    virtual TranscriptionEngineResult transcribe(
        std::span<const std::uint8_t> analysisAudio, std::string_view language,
        const std::shared_ptr<TranscriptionCancellation>& cancellation,
        const EngineProgressCallback& progress) = 0;
    // Whether the provenance names output of this engine; the stage runner refuses a result for
    // which this is false. Default: equal to provenance() in all four fields, exactly.
    virtual bool produced(const TranscriptProvenance& provenance) const;
    // The provenance recorded for a recording without speech, when no run takes place.
    // Default: provenance().
    virtual TranscriptProvenance silentProvenance() const;

  protected:
    TranscriptionEngine() = default;
};

}  // namespace kavri
