#pragma once
// The contract of a speaker identification engine, held by std::shared_ptr, and of the second
// pass over turns that some speaker engines offer.
//
// provenance, produced, availability and unavailableError may be called from any thread at any
// time. The runs block their calling thread until they return or throw, and watch the token for
// cancels and pauses.

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include "backend/models/EngineProgress.hpp"
#include "backend/models/SpeakerIdentificationProvenance.hpp"
#include "backend/models/SpeakerIdentificationResult.hpp"
#include "backend/models/SpeakerPass.hpp"
#include "backend/models/SpeakerTurnSpan.hpp"
#include "backend/models/TranscriptionCancellation.hpp"
#include "backend/models/TranscriptionEngineAvailability.hpp"

namespace kavri {

class SpeakerIdentificationEngine {
  public:
    virtual ~SpeakerIdentificationEngine() = default;
    SpeakerIdentificationEngine(const SpeakerIdentificationEngine&) = delete;
    SpeakerIdentificationEngine& operator=(const SpeakerIdentificationEngine&) = delete;

    virtual SpeakerIdentificationProvenance provenance() const = 0;
    // Whether the provenance names output of this engine or of one of its passes. Default: the
    // given provenance isRun of provenance().
    virtual bool produced(const SpeakerIdentificationProvenance& provenance) const;
    virtual TranscriptionEngineAvailability availability() const = 0;
    // What a caller throws when availability() is not installed. Default:
    // CompanionBackendError::speakerIdentificationUnavailable.
    virtual std::exception_ptr unavailableError() const;
    // The core pass over 16 kHz mono 16-bit little-endian PCM. cancellation is never null;
    // progress is called only while the call lasts.
    virtual SpeakerIdentificationResult identifySpeakers(
        std::span<const std::uint8_t> analysisAudio,
        const std::shared_ptr<TranscriptionCancellation>& cancellation,
        const EngineProgressCallback& progress) = 0;
    // The pass the phone asked for. Default: core runs the core pass with the same arguments;
    // any other pass throws SpeakerPassUnsupported with the pass and provenance()'s backend id.
    // An engine that offers further passes replaces this, marks its results with
    // SpeakerIdentificationProvenance::adding, and brings the core pass back into view with
    // `using SpeakerIdentificationEngine::identifySpeakers;`.
    virtual SpeakerIdentificationResult identifySpeakers(
        std::span<const std::uint8_t> analysisAudio, SpeakerPass pass,
        const std::shared_ptr<TranscriptionCancellation>& cancellation,
        const EngineProgressCallback& progress);

  protected:
    SpeakerIdentificationEngine() = default;
};

// A second pass over speaker turns already found, offered by speaker engines that can run one.
class SpeakerTurnRefining {
  public:
    virtual ~SpeakerTurnRefining() = default;

    // The refined turns, or throws. Blocks the calling thread; cancellation is never null.
    virtual std::vector<SpeakerTurnSpan> refine(
        const std::vector<SpeakerTurnSpan>& turns, std::span<const std::uint8_t> analysisAudio,
        const std::shared_ptr<TranscriptionCancellation>& cancellation) = 0;

  protected:
    SpeakerTurnRefining() = default;
    SpeakerTurnRefining(const SpeakerTurnRefining&) = default;
    SpeakerTurnRefining& operator=(const SpeakerTurnRefining&) = default;
};

}  // namespace kavri
