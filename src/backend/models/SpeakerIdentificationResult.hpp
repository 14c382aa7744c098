#pragma once
// What a speaker engine returns: where the run went, the speaker turns and what produced them.
// An immutable value built without checks; the stage runner checks the turns.

#include <optional>
#include <utility>
#include <vector>

#include "backend/models/SpeakerIdentificationProvenance.hpp"
#include "backend/models/SpeakerTurnSpan.hpp"
#include "rules/transcript/TranscriptionEngineDevice.hpp"

namespace kavri {

struct SpeakerIdentificationResult {
    SpeakerIdentificationResult(std::vector<SpeakerTurnSpan> turns,
                                SpeakerIdentificationProvenance provenance,
                                std::optional<TranscriptionEngineDevice> device)
        : device(device), turns(std::move(turns)), provenance(std::move(provenance)) {}

    std::optional<TranscriptionEngineDevice> device;
    std::vector<SpeakerTurnSpan> turns;
    SpeakerIdentificationProvenance provenance;

    bool operator==(const SpeakerIdentificationResult&) const = default;
};

}  // namespace kavri
