#pragma once
// The contract of a notes engine, held by std::shared_ptr.
//
// provenance, availability and unavailableError may be called from any thread at any time.
// generate blocks its calling thread until it returns or throws, and watches the token for
// cancels and pauses.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/models/EngineProgress.hpp"
#include "backend/models/EngineProvenance.hpp"
#include "backend/models/TranscriptionCancellation.hpp"
#include "backend/models/TranscriptionEngineAvailability.hpp"
#include "rules/notes/GeneratedOutline.hpp"
#include "rules/notes/OutlineLine.hpp"
#include "rules/notes/OutlineRun.hpp"

namespace kavri {

class OutlineGenerationEngine {
  public:
    virtual ~OutlineGenerationEngine() = default;
    OutlineGenerationEngine(const OutlineGenerationEngine&) = delete;
    OutlineGenerationEngine& operator=(const OutlineGenerationEngine&) = delete;

    virtual OutlineProvenance provenance() const = 0;
    virtual TranscriptionEngineAvailability availability() const = 0;
    // What a caller throws when availability() is not installed. Default:
    // CompanionBackendError::outlineModelNotInstalled.
    virtual std::exception_ptr unavailableError() const;
    // Writes notes for the transcript lines in the run's format; language is the recording's
    // language text when known. cancellation is never null; progress is called only while the
    // call lasts.
    virtual GeneratedOutline generate(
        const std::vector<OutlineLine>& lines, const OutlineRun& run,
        const std::optional<std::string>& language,
        const std::shared_ptr<TranscriptionCancellation>& cancellation,
        const EngineProgressCallback& progress) = 0;

  protected:
    OutlineGenerationEngine() = default;
};

}  // namespace kavri
