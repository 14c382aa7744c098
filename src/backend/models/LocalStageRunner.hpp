#pragma once
// Runs one stage of a phone operation on this computer (transcription, speaker identification or
// notes): takes the stage's active backend from its store and the engine from its registry,
// refuses an engine that is not installed or not the one the caller expects, reads the whole
// recording, runs the engine, checks what it returns against the recording, trims it and logs
// the run. The provenance queries tell, before any run, what the active engine would record and
// whether the shared OpenRouter settings let the stage run it.
//
// A plain value without state of its own; copies share the engines and stores. Each call runs
// on the calling job's thread until it returns; the engine's run blocks that thread. Errors of
// the store, the registry, the audio and the engine pass through unchanged; a failed call leaves
// nothing behind.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/models/ActiveBackendStore.hpp"
#include "backend/models/EngineRegistry.hpp"
#include "backend/models/StageAudioSource.hpp"

namespace kavri {

class LocalStageRunner {
  public:
    // Opens the operation's audio; may throw. A null source is refused with invalidValue.
    using AudioOpener = std::function<std::unique_ptr<StageAudioSource>()>;

    static constexpr std::size_t maximumSegments = 16384;
    static constexpr std::size_t maximumTurns = 32768;
    // How far past the stated duration a line or turn may end.
    static constexpr std::int64_t endSlackMilliseconds = 2000;
    // How far a line may start before the previous one ended and be moved rather than refused.
    static constexpr std::int64_t repairedOverlapMilliseconds = 500;
    // Four hours at 16 kHz: more frames than any recording the phone may send.
    static constexpr std::int64_t maximumFrames = 230'400'000;

    LocalStageRunner(EngineRegistry<TranscriptionEngine> engines, ActiveBackendStore activeBackend,
                     std::optional<StageEngines<SpeakerIdentificationEngine>> speakers,
                     std::optional<StageEngines<OutlineGenerationEngine>> outlines);
    // With one optional speaker engine, offered as the only speaker backend (under its own
    // backend id) with its store in activeBackend's state folder.
    LocalStageRunner(EngineRegistry<TranscriptionEngine> engines, ActiveBackendStore activeBackend,
                     const std::shared_ptr<SpeakerIdentificationEngine>& speakerEngine,
                     std::optional<StageEngines<OutlineGenerationEngine>> outlines);

    // The transcript of the recording in locale (a language code, optionally "-" and a region,
    // or "auto"); a recording without speech runs no engine. Throws the engine's unavailable
    // error, CompanionBackendError::languageNotTranscribed, PrivateBetaOperationError::
    // invalidValue (not the expected engine, audio of the wrong length, a result that is not the
    // engine's, lines past the end or out of order), or what the store, registry, audio or
    // engine throws.
    TranscriptionEngineResult transcribe(
        std::string_view locale, std::int64_t durationMilliseconds,
        const std::optional<TranscriptProvenance>& expecting,
        const std::shared_ptr<TranscriptionCancellation>& cancellation,
        const EngineProgressCallback& progress, const AudioOpener& audio) const;
    // The speaker turns of the pass. Throws speakerIdentificationUnavailable without speaker
    // engines, the engine's unavailable error, invalidValue as for transcribe (turns: more than
    // maximumTurns, a start before the previous start, an end past the duration and slack).
    SpeakerIdentificationResult identifySpeakers(
        std::int64_t durationMilliseconds,
        const std::optional<SpeakerIdentificationProvenance>& expecting, SpeakerPass pass,
        const std::shared_ptr<TranscriptionCancellation>& cancellation,
        const EngineProgressCallback& progress, const AudioOpener& audio) const;
    // Notes of the lines in the run's format. Throws outlineGenerationUnavailable without notes
    // engines, the engine's unavailable error, invalidValue when the engine is not the expected
    // one or no line holds text, or the engine's error.
    GeneratedOutline writeOutline(const std::vector<OutlineLine>& lines, const OutlineRun& run,
                                  const std::optional<std::string>& language,
                                  const std::optional<OutlineProvenance>& expecting,
                                  const std::shared_ptr<TranscriptionCancellation>& cancellation,
                                  const EngineProgressCallback& progress) const;

    // What the active engine of the stage would record. Throws as the store and registry do,
    // speakerIdentificationUnavailable / outlineGenerationUnavailable without the stage's
    // engines, and openRouterUnavailable when the shared settings put the stage on OpenRouter
    // and the engine is not a cloud one.
    TranscriptProvenance transcriptionProvenance() const;
    SpeakerIdentificationProvenance speakerProvenance() const;
    OutlineProvenance outlineProvenance() const;

    // The whole audio of a source: exactly twice its frame count in bytes, else invalidValue
    // (also for a frame count below 0 or above maximumFrames, refused before any memory is
    // taken). A piece's read error passes on.
    static std::vector<std::uint8_t> read(StageAudioSource& source);
    // The lines checked against the duration, a line that starts up to 500 ms before the
    // previous one ended moved to start there; refusals log a warning and throw invalidValue.
    static std::vector<PrivateBetaTranscriptSegment> validateSegments(
        const std::vector<PrivateBetaTranscriptSegment>& segments,
        std::int64_t durationMilliseconds);
    // Throws invalidValue for too many turns, a start before the previous start or an end past
    // the duration and slack.
    static void validateTurns(const std::vector<SpeakerTurnSpan>& turns,
                              std::int64_t durationMilliseconds);
    // Whether the line holds a letter, mark or digit.
    static bool holdsWords(const PrivateBetaTranscriptSegment& segment);

    const EngineRegistry<TranscriptionEngine>& engines() const noexcept { return engines_; }
    const ActiveBackendStore& activeBackend() const noexcept { return activeBackend_; }
    const std::optional<StageEngines<SpeakerIdentificationEngine>>& speakers() const noexcept {
        return speakers_;
    }
    const std::optional<StageEngines<OutlineGenerationEngine>>& outlines() const noexcept {
        return outlines_;
    }

  private:
    std::shared_ptr<OutlineGenerationEngine> activeOutlineEngine() const;

    EngineRegistry<TranscriptionEngine> engines_;
    ActiveBackendStore activeBackend_;
    std::optional<StageEngines<SpeakerIdentificationEngine>> speakers_;
    std::optional<StageEngines<OutlineGenerationEngine>> outlines_;
};

}  // namespace kavri
