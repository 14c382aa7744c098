/*
 * Settles the language a transcription runs in, and afterwards marks an identified language on the
 * transcript. language() hands SpokenLanguageRule::told a callback that checks the identifier is
 * installed before asking it. It then requires the settled language to share a code with a
 * declared one. keeping() adds a whole-audio language run only when the engine produced segments
 * but no runs.
 */
#include "backend/models/SpokenLanguageStep.hpp"

#include <algorithm>
#include <utility>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/models/ModelCatalog.hpp"
#include "logging/KavriLog.hpp"
#include "platform/errors/KavriError.hpp"
#include "rules/language/SpokenLanguageRule.hpp"

namespace kavri::SpokenLanguageStep {

namespace {

constexpr std::string_view area = "inference";
constexpr std::int64_t samplesPerSecond = 16000;

std::string joinedWithBlanks(const std::vector<std::string>& texts) {
    std::string joined;
    for (const auto& text : texts) joined += (joined.empty() ? "" : " ") + text;
    return joined;
}

std::optional<std::string> identify(std::span<const std::uint8_t> analysisAudio,
                                    SpokenLanguageIdentifier& identifier,
                                    const std::shared_ptr<TranscriptionCancellation>& cancellation,
                                    const std::vector<std::string>& declared) {
    // Checking availability first means an identifier that is not installed is never asked, and
    // the caller gets transcriptionBackendUnavailable.
    if (identifier.availability() != TranscriptionEngineAvailability::installed) {
        // Named by the catalog's identifier, whichever identifier is in place.
        KavriLog::info(area, "the language identifier " +
                                 std::string(ModelCatalog::languageIdentifierID) +
                                 " is not installed; Automatic waits for it");
        throw CompanionBackendError::transcriptionBackendUnavailable();
    }
    auto heard = identifier.identify(analysisAudio, declared, cancellation);
    KavriLog::info(area, "the language identifier heard " + heard.value_or("none of them") +
                             "; this route transcribes " + joinedWithBlanks(declared));
    return heard;
}

}  // namespace

std::string language(const std::string& language, std::span<const std::uint8_t> analysisAudio,
                     SpokenLanguageIdentifier& identifier,
                     const std::shared_ptr<TranscriptionCancellation>& cancellation,
                     const std::vector<std::string>& declared) {
    std::string settled;
    try {
        settled = SpokenLanguageRule::told(language, declared, [&] {
            return identify(analysisAudio, identifier, cancellation, declared);
        });
    } catch (const LanguageNotTranscribed&) {
        KavriLog::info(area, "the recording's language is none this computer transcribes");
        throw CompanionBackendError::languageNotTranscribed();
    }
    // Codes are compared rather than whole texts, so a settled language passes when any declared
    // language has its code even if the texts differ. The settled text is returned unchanged.
    const auto code = SpokenLanguageRule::code(settled);
    const bool declaredCode = std::any_of(declared.begin(), declared.end(), [&](const auto& each) {
        return SpokenLanguageRule::code(each) == code;
    });
    if (!declaredCode) {
        KavriLog::info(
            area, "the recording's language " + settled + " is none this computer transcribes");
        throw CompanionBackendError::languageNotTranscribed();
    }
    return settled;
}

TranscriptionEngineResult keeping(TranscriptionEngineResult result,
                                  const std::optional<std::string>& identified,
                                  std::span<const std::uint8_t> analysisAudio) {
    // Nothing is added without an identified language, when the engine already gave language runs,
    // or when there are no segments to mark.
    if (!identified || !result.languageRuns.empty() || result.segments.empty()) return result;
    const auto samples = static_cast<std::int64_t>(analysisAudio.size() / 2);
    // This gives milliseconds rounded up from 16 kHz samples. 16001 samples give (16001000 +
    // 15999) / 16000 = 1001 ms, and empty audio gives 0.
    const auto end = (samples * 1000 + samplesPerSecond - 1) / samplesPerSecond;
    try {
        result.languageRuns.emplace_back(0, end, *identified);
    } catch (const KavriError&) {
        // A run the record refuses (no audio, a language text it does not admit) is left out.
    }
    return result;
}

}  // namespace kavri::SpokenLanguageStep
