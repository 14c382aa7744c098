#pragma once
// The level of speaker identification a phone operation asks for, and how the speaker stages
// of the operation protocol map to it.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "backend/models/PrivateBetaOperationStage.hpp"
#include "platform/text/RawValues.hpp"

namespace kavri {

enum class SpeakerPass { core, refined, noiseRemoved };

struct SpeakerPasses {
    static constexpr std::array<SpeakerPass, 3> allCases = {SpeakerPass::core, SpeakerPass::refined,
                                                            SpeakerPass::noiseRemoved};
    static constexpr std::array<std::string_view, 3> rawValues = {"core", "refined",
                                                                  "noise_removed"};

    // "core", "refined" or "noise_removed".
    static constexpr std::string_view rawValue(SpeakerPass pass) noexcept {
        return rawValues[static_cast<std::size_t>(pass)];
    }

    // The pass whose text equals text exactly; none for any other text.
    static constexpr std::optional<SpeakerPass> fromRawValue(std::string_view text) noexcept {
        return caseWithRawValue(allCases, rawValues, text);
    }

    // The operation stage that asks for the pass: "identify_speakers", "identify_speakers_refined"
    // or "identify_speakers_noise_removed".
    static constexpr PrivateBetaOperationStage stage(SpeakerPass pass) noexcept {
        switch (pass) {
            case SpeakerPass::core:
                return PrivateBetaOperationStage::identifySpeakers;
            case SpeakerPass::refined:
                return PrivateBetaOperationStage::identifySpeakersRefined;
            case SpeakerPass::noiseRemoved:
                return PrivateBetaOperationStage::identifySpeakersNoiseRemoved;
        }
        return PrivateBetaOperationStage::identifySpeakers;
    }
};

// The pass an operation stage asks for; none for every stage but the three speaker stages.
constexpr std::optional<SpeakerPass> speakerPass(PrivateBetaOperationStage stage) noexcept {
    for (const SpeakerPass pass : SpeakerPasses::allCases) {
        if (SpeakerPasses::stage(pass) == stage) return pass;
    }
    return std::nullopt;
}

}  // namespace kavri
