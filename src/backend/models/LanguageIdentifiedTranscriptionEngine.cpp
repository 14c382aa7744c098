/*
 * Settles the language against the catalog's recording languages through
 * SpokenLanguageStep::language, which consults the identifier for "auto", and hands the inner
 * engine the settled language rather than the one it was told. A refusal from that step is thrown
 * before the inner engine runs.
 */
#include "backend/models/LanguageIdentifiedTranscriptionEngine.hpp"

#include <string>
#include <utility>
#include <vector>

#include "backend/models/ModelCatalog.hpp"
#include "backend/models/SpokenLanguageStep.hpp"
#include "rules/language/SpokenLanguageRule.hpp"

namespace kavri {

LanguageIdentifiedTranscriptionEngine::LanguageIdentifiedTranscriptionEngine(
    std::shared_ptr<TranscriptionEngine> engine,
    std::shared_ptr<SpokenLanguageIdentifier> identifier)
    : engine_(std::move(engine)), identifier_(std::move(identifier)) {}

TranscriptionEngineResult LanguageIdentifiedTranscriptionEngine::transcribe(
    std::span<const std::uint8_t> analysisAudio, std::string_view language,
    const std::shared_ptr<TranscriptionCancellation>& cancellation,
    const EngineProgressCallback& progress) {
    const auto& languages = ModelCatalog::recordingLanguages();
    // The catalog's languages are copied into a vector because SpokenLanguageStep takes them in
    // that form, in the order the existing comment notes.
    const std::vector<std::string> declared(languages.begin(), languages.end());  // sorted
    const std::string told(language);
    const auto settled =
        SpokenLanguageStep::language(told, analysisAudio, *identifier_, cancellation, declared);
    auto result = engine_->transcribe(analysisAudio, settled, cancellation, progress);
    // Only an automatic request passes the settled language on to keeping as identified; a told
    // language is left as none.
    const auto identified = language == SpokenLanguageRule::automatic
                                ? std::optional<std::string>(settled)
                                : std::nullopt;
    return SpokenLanguageStep::keeping(std::move(result), identified, analysisAudio);
}

}  // namespace kavri
