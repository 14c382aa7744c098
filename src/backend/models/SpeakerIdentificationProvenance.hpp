#pragma once
// What produced a speaker result, and the suffix words that further passes of a speaker engine
// append to its revision. Immutable values; any thread.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text/RawValues.hpp"

namespace kavri {

enum class SpeakerPassModule { noiseRemoved, refined };

struct SpeakerPassModules {
    static constexpr std::array<SpeakerPassModule, 2> allCases = {SpeakerPassModule::noiseRemoved,
                                                                  SpeakerPassModule::refined};
    static constexpr std::array<std::string_view, 2> rawValues = {"noise-removed", "refined"};
    // What may follow an engine's own revision in a result it produced.
    static constexpr std::array<std::string_view, 4> admittedSuffixes = {
        "", "+noise-removed", "+refined", "+noise-removed+refined"};

    static constexpr std::string_view rawValue(SpeakerPassModule module) noexcept {
        return rawValues[static_cast<std::size_t>(module)];
    }
    // The module whose text equals text exactly; none for any other text.
    static constexpr std::optional<SpeakerPassModule> fromRawValue(std::string_view text) noexcept {
        return caseWithRawValue(allCases, rawValues, text);
    }
};

struct SpeakerIdentificationProvenance {
    std::string backendID;
    std::string engineRevision;      // with the suffixes of the passes that made the result
    std::string segmentationSHA256;  // digest of the segmentation model
    std::string embeddingSHA256;     // digest of the voice-embedding model

    // A copy whose revision has "+" and the module's text appended.
    SpeakerIdentificationProvenance adding(SpeakerPassModule module) const;
    // Whether this, a result's provenance, comes from a run of the engine whose provenance is
    // given: equal backend id and digests, and a revision that is the engine's followed by one of
    // the admitted suffixes. Texts compare exactly.
    bool isRun(const SpeakerIdentificationProvenance& engine) const;

    bool operator==(const SpeakerIdentificationProvenance&) const = default;
};

}  // namespace kavri
