#pragma once
// What a transcription engine returns: the transcript lines in time order, what produced them,
// where the run went, which program module served it and the recording's stretches by spoken
// language. An immutable value built without checks; the stage runner checks it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/models/EngineProvenance.hpp"
#include "backend/models/PrivateBetaTranscriptSegment.hpp"
#include "backend/models/TranscriptLanguageRun.hpp"
#include "rules/transcript/TranscriptionEngineDevice.hpp"

namespace kavri {

// The module names a result's module field carries.
namespace TranscriptionModule {
inline constexpr std::string_view bundled = "bundled";        // programs that come with the app
inline constexpr std::string_view openRouter = "openrouter";  // the cloud service
inline constexpr std::string_view none = "none";              // no engine program ran
}  // namespace TranscriptionModule

struct TranscriptionEngineResult {
    std::vector<PrivateBetaTranscriptSegment> segments;
    // For a language-routed engine, the package that ran.
    TranscriptProvenance provenance;
    // Absent when no local program ran on this computer.
    std::optional<TranscriptionEngineDevice> device;
    std::string module;
    // May be empty.
    std::vector<TranscriptLanguageRun> languageRuns;

    bool operator==(const TranscriptionEngineResult&) const = default;
};

}  // namespace kavri
