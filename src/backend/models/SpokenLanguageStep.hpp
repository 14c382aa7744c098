#pragma once
// The language step of the language-routed and language-identified transcription engines: the
// told language is settled (identified when it is "auto") and must be one the engine declares;
// an identified language is then marked on the transcript. No state; any thread. language()
// blocks while the identifier runs.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/models/SpokenLanguageIdentifier.hpp"
#include "backend/models/TranscriptionCancellation.hpp"
#include "backend/models/TranscriptionEngineResult.hpp"

namespace kavri::SpokenLanguageStep {

// The language to transcribe in: a told language unchanged, or for "auto" the declared language
// the identifier heard. Throws CompanionBackendError transcriptionBackendUnavailable when "auto"
// must be resolved and the identifier is not installed, languageNotTranscribed when the language
// (told or heard) has the code of no declared language; the identifier's errors pass unchanged.
// Logs at info level (area "inference") why it refuses and what the identifier heard.
std::string language(const std::string& language, std::span<const std::uint8_t> analysisAudio,
                     SpokenLanguageIdentifier& identifier,
                     const std::shared_ptr<TranscriptionCancellation>& cancellation,
                     const std::vector<std::string>& declared);

// The result with one language run over the whole audio (0 ms to the end of the 16 kHz 16-bit
// audio, rounded up) in the identified language, when a language was identified, the result
// has segments and no language runs, and the run is admitted; otherwise the result unchanged.
TranscriptionEngineResult keeping(TranscriptionEngineResult result,
                                  const std::optional<std::string>& identified,
                                  std::span<const std::uint8_t> analysisAudio);

}  // namespace kavri::SpokenLanguageStep
