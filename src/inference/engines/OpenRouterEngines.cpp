/*
 * Implements the three cloud engines declared in the header. Each constructor turns the backend id
 * into a model slug and a fixed provenance, then each call hands the work to the matching
 * OpenRouter rules through a per-call TransportSending, which pairs the shared transport with the
 * caller's cancellation token. Availability and the unavailable error depend only on the
 * transport's stored-key check. Transcription checks language and audio before anything is sent,
 * then gathers segments window by window. Speaker identification checks every returned turn before
 * numbering it, and notes pass straight through.
 */
#include "inference/engines/OpenRouterEngines.hpp"

#include <algorithm>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/models/EngineRegistry.hpp"
#include "backend/models/ModelCatalog.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/PrivateBetaTranscriptSegment.hpp"
#include "backend/models/TranscriptLanguageRun.hpp"
#include "inference/runtime/LocalEngineHost.hpp"
#include "platform/crypto/Sha256.hpp"
#include "rules/language/SpokenLanguageRule.hpp"

namespace kavri {

namespace {

using Error = OpenRouterTranscriptionError;

// Each constructor passes its own stage's error, so an id without a slug is refused with that
// stage's case. For example, "openrouter:" or "local:parakeet" throw unknownTranscriptionBackend
// from the transcription engine but outlineGenerationUnavailable from the notes engine.
std::string slugOrThrow(const std::string& backendID, const CompanionBackendError& refusal) {
    auto slug = OpenRouterBackendID::slug(backendID);
    if (!slug) throw refusal;
    return std::move(*slug);
}

// The SHA-256 of the id text itself, as 64 lowercase hex characters. Equal ids always give equal
// digests, and no file is read.
std::string backendDigest(const std::string& backendID) {
    return lowerHex(Sha256::digest(backendID));
}

// The slug arrives by value, so the caller's copy is untouched. Every '/' becomes '-', so
// "openai/whisper-large-v3" gives "openai-whisper-large-v3"; all other characters stay as they
// are.
std::string modelIdentity(std::string slug) {
    std::replace(slug.begin(), slug.end(), '/', '-');
    return slug;
}

// Asks the transport on every call instead of caching the answer, so storing or removing the key
// changes availability at once.
TranscriptionEngineAvailability availabilityOf(OpenRouterTranscriptionTransport& transport) {
    return transport.keyStored() ? TranscriptionEngineAvailability::installed
                                 : TranscriptionEngineAvailability::notInstalled;
}

// Builds a new exception_ptr on each call. All three engines report the same keyMissing case,
// whether or not a key is stored at that moment.
std::exception_ptr keyMissing() {
    return std::make_exception_ptr(Error(Error::Case::keyMissing));
}

// Reinterprets the bytes as characters without copying, because EngineInput::checkAudio takes
// text. The view is valid only while the caller's audio buffer lives.
std::string_view audioText(std::span<const std::uint8_t> audio) {
    return {reinterpret_cast<const char*>(audio.data()), audio.size()};
}

}  // namespace

// The lambda captures progress by reference, and each engine keeps the returned function only for
// the duration of its rules call, which keeps the reference valid.
std::function<void(std::int64_t, std::int64_t)> openRouterProgress(
    const EngineProgressCallback& progress) {
    return [&progress](std::int64_t done, std::int64_t total) {
        // The emptiness check runs on every report rather than once, so an empty callback gives a
        // filter that does nothing.
        if (!progress) return;
        // The empty braces pass no finished lines. When make refuses a pair, such as (2, 1) or (0,
        // 0), the report is dropped without an error.
        if (auto report = EngineProgress::make(done, total, {})) progress(*report);
    };
}

// --- transcription ---------------------------------------------------------------------------

const std::map<std::string, std::string>& OpenRouterTranscriptionEngine::models() {
    // A function-local static: it is copied from the rules once, on the first call, with
    // initialisation guarded by the language. Every later call returns the same reference.
    static const std::map<std::string, std::string> copy = OpenRouterTranscriptionRules::models();
    return copy;
}

// slugOrThrow runs while the delegating constructor's arguments are evaluated, so a bad id throws
// before any member exists.
OpenRouterTranscriptionEngine::OpenRouterTranscriptionEngine(
    const std::string& backendID, std::shared_ptr<OpenRouterTranscriptionTransport> transport)
    : OpenRouterTranscriptionEngine(
          backendID, slugOrThrow(backendID, CompanionBackendError::unknownTranscriptionBackend()),
          std::move(transport)) {}

// Members initialise in declaration order (slug_, transport_, provenance_). That is why
// modelIdentity reads slug_ and not the parameter, which is already moved from at that point.
OpenRouterTranscriptionEngine::OpenRouterTranscriptionEngine(
    const std::string& backendID, std::string slug,
    std::shared_ptr<OpenRouterTranscriptionTransport> transport)
    : slug_(std::move(slug)),
      transport_(std::move(transport)),
      provenance_{backendID, std::string(engineRevision), modelIdentity(slug_),
                  backendDigest(backendID)} {}

TranscriptionEngineAvailability OpenRouterTranscriptionEngine::availability() const {
    return availabilityOf(*transport_);
}

std::exception_ptr OpenRouterTranscriptionEngine::unavailableError() const {
    return keyMissing();
}

TranscriptionEngineResult OpenRouterTranscriptionEngine::transcribe(
    std::span<const std::uint8_t> analysisAudio, std::string_view language,
    const std::shared_ptr<TranscriptionCancellation>& cancellation,
    const EngineProgressCallback& progress) {
    // The language is checked first, so an unknown language is refused even when the audio would
    // also be refused.
    if (!ModelCatalog::acceptsRecordingLanguage(language)) {
        throw CompanionBackendError::languageNotTranscribed();
    }
    // This check runs before the transport is wrapped, so audio refused here never reaches the
    // service.
    EngineInput::checkAudio(audioText(analysisAudio));
    // Only the exact automatic value drops the hint; any other accepted language is sent as given,
    // for example "da".
    const bool automatic = language == SpokenLanguageRule::automatic;
    const std::optional<std::string> hint =
        automatic ? std::nullopt : std::optional<std::string>(language);

    // Starts with no segments, no device and no language runs; only the window callback below
    // fills segments and languageRuns.
    TranscriptionEngineResult result{
        {}, provenance_, std::nullopt, std::string(TranscriptionModule::openRouter), {}};
    TransportSending sending(transport_, cancellation);
    // The consumer appends to result as each window arrives. If a later window throws, the
    // exception leaves this function and the half-filled result is discarded with it.
    OpenRouterTranscriptionRules::transcribe(
        analysisAudio, slug_, hint, sending, false, [] {}, openRouterProgress(progress),
        [&](const OpenRouterTranscriptionRules::Window& window) {
            for (const auto& segment : window.segments) {
                result.segments.emplace_back(segment);
            }
            // With a fixed language, or for a window that produced no segments, no run is added,
            // although that window's segments are kept.
            if (!automatic || window.segments.empty()) return;
            // A window whose language is not admitted still adds its segments but no run, so the
            // runs can leave gaps in the timeline.
            if (const auto admitted = TranscriptLanguageRun::admittedLanguage(window.language)) {
                // The run covers the whole window, from its offset to offset plus duration. For
                // example, a window at 0 lasting 30 000 ms gives a run from 0 to 30 000.
                result.languageRuns.emplace_back(
                    window.offsetMilliseconds,
                    window.offsetMilliseconds + window.durationMilliseconds, *admitted);
            }
        });
    return result;
}

// --- speakers --------------------------------------------------------------------------------

const std::map<std::string, std::string>& OpenRouterSpeakerIdentificationEngine::models() {
    static const std::map<std::string, std::string> copy = OpenRouterSpeakerRules::models();
    return copy;
}

OpenRouterSpeakerIdentificationEngine::OpenRouterSpeakerIdentificationEngine(
    const std::string& backendID, std::shared_ptr<OpenRouterTranscriptionTransport> transport)
    : OpenRouterSpeakerIdentificationEngine(
          backendID,
          slugOrThrow(backendID, CompanionBackendError::speakerIdentificationUnavailable()),
          std::move(transport)) {}

// Both digest fields get the same id digest, where the other engines store the model identity and
// then the digest.
OpenRouterSpeakerIdentificationEngine::OpenRouterSpeakerIdentificationEngine(
    const std::string& backendID, std::string slug,
    std::shared_ptr<OpenRouterTranscriptionTransport> transport)
    : slug_(std::move(slug)),
      transport_(std::move(transport)),
      provenance_{backendID, std::string(engineRevision), backendDigest(backendID),
                  backendDigest(backendID)} {}

TranscriptionEngineAvailability OpenRouterSpeakerIdentificationEngine::availability() const {
    return availabilityOf(*transport_);
}

std::exception_ptr OpenRouterSpeakerIdentificationEngine::unavailableError() const {
    return keyMissing();
}

SpeakerIdentificationResult OpenRouterSpeakerIdentificationEngine::identifySpeakers(
    std::span<const std::uint8_t> analysisAudio,
    const std::shared_ptr<TranscriptionCancellation>& cancellation,
    const EngineProgressCallback& progress) {
    EngineInput::checkAudio(audioText(analysisAudio));
    TransportSending sending(transport_, cancellation);
    std::vector<OpenRouterSpeakerTurn> given;
    // The consumer copies the turns it receives into given and returns true. Nothing is validated
    // until the rules have returned.
    OpenRouterSpeakerRules::identifyTurns(analysisAudio, slug_, sending,
                                          openRouterProgress(progress),
                                          [&](const std::vector<OpenRouterSpeakerTurn>& turns) {
                                              given = turns;
                                              return true;
                                          });
    // An impossible turn fails the identification rather than asking the service again: the
    // same answer would come back.
    std::vector<SpeakerTurnSpan::RawTurn<std::int64_t>> turns;
    turns.reserve(given.size());
    for (const auto& turn : given) {
        // For example, start 0, end 1 and speaker 64 fails the speaker bound, and start 5 with end
        // 5 fails the ordering check.
        const bool possible = 0 <= turn.startMilliseconds &&
                              turn.startMilliseconds < turn.endMilliseconds && 0 <= turn.speaker &&
                              turn.speaker <= SpeakerTurnSpan::maximumSpeaker;
        if (!possible) throw PrivateBetaOperationError::invalidValue();
        // The service gives no confidence, so the fourth field stays empty.
        turns.push_back({turn.startMilliseconds, turn.endMilliseconds, turn.speaker, std::nullopt});
    }
    // The test shows numbered renumbering speakers by first appearance: 7, 2, 7 becomes 0, 1, 0.
    // The device is left empty.
    return SpeakerIdentificationResult(SpeakerTurnSpan::numbered(turns), provenance_, std::nullopt);
}

// --- notes -----------------------------------------------------------------------------------

const std::map<std::string, std::string>& OpenRouterOutlineEngine::models() {
    static const std::map<std::string, std::string> copy = OpenRouterOutlineRules::models();
    return copy;
}

OpenRouterOutlineEngine::OpenRouterOutlineEngine(
    const std::string& backendID, std::shared_ptr<OpenRouterTranscriptionTransport> transport)
    : OpenRouterOutlineEngine(
          backendID, slugOrThrow(backendID, CompanionBackendError::outlineGenerationUnavailable()),
          std::move(transport)) {}

OpenRouterOutlineEngine::OpenRouterOutlineEngine(
    const std::string& backendID, std::string slug,
    std::shared_ptr<OpenRouterTranscriptionTransport> transport)
    : slug_(std::move(slug)),
      transport_(std::move(transport)),
      provenance_{backendID, std::string(engineRevision), modelIdentity(slug_),
                  backendDigest(backendID)} {}

TranscriptionEngineAvailability OpenRouterOutlineEngine::availability() const {
    return availabilityOf(*transport_);
}

std::exception_ptr OpenRouterOutlineEngine::unavailableError() const {
    return keyMissing();
}

GeneratedOutline OpenRouterOutlineEngine::generate(
    const std::vector<OutlineLine>& lines, const OutlineRun& run,
    const std::optional<std::string>& language,
    const std::shared_ptr<TranscriptionCancellation>& cancellation,
    const EngineProgressCallback& progress) {
    // The sender lives on this frame only for the rules call, and the rules' outline is returned
    // without change.
    TransportSending sending(transport_, cancellation);
    return OpenRouterOutlineRules::generate(lines, run, language, slug_, sending,
                                            openRouterProgress(progress));
}

}  // namespace kavri
