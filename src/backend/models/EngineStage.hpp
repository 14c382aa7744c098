#pragma once
// The three stages that have engines and an active backend, with their texts (also the stage
// keys of the shared OpenRouter settings), active-backend file names, and the error a registry
// or store of the stage throws for a backend id it does not know.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "backend/host/CompanionBackendError.hpp"

namespace kavri {

enum class EngineStage { transcription, speakers, outlines };

struct EngineStages {
    static constexpr std::array<EngineStage, 3> allCases = {
        EngineStage::transcription, EngineStage::speakers, EngineStage::outlines};

    // "transcription", "speakers" or "outlines".
    static std::string_view rawValue(EngineStage stage) noexcept;
    // The stage whose text equals text exactly; none otherwise ("outline" gives none).
    static std::optional<EngineStage> fromRawValue(std::string_view text) noexcept;
    // "active-transcription-backend", "active-speaker-backend" or "active-outline-backend".
    static std::string_view activeFileName(EngineStage stage) noexcept;
    // unknownTranscriptionBackend, speakerIdentificationUnavailable or
    // outlineGenerationUnavailable.
    static CompanionBackendError unknownBackend(EngineStage stage);
};

}  // namespace kavri
