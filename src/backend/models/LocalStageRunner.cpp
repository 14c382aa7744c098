/*
 * Runs the three local stages, transcription, speaker identification and notes, each on its
 * stage's active engine, behind the same guard. The engine must be installed, its provenance must
 * equal the one the caller expects, and its result must carry a provenance it says it produced.
 * Audio comes from an opener and is read in full, with its size checked, before any engine sees
 * it. Transcript lines and speaker turns are then checked against the recording's duration, and
 * small line overlaps are repaired rather than refused. A failed check throws an invalid-value
 * error, and timings and counts go to the log.
 */
#include "backend/models/LocalStageRunner.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/models/ModelCatalog.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/SharedOpenRouterSettings.hpp"
#include "backend/models/SpeechPieces.hpp"
#include "logging/KavriLog.hpp"
#include "platform/text/UnicodeCounts.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"
#include "rules/notes/OutlinePrompt.hpp"

namespace kavri {

namespace {

constexpr std::string_view inferenceArea = "inference";
constexpr std::string_view outlineArea = "outline";

using Clock = std::chrono::steady_clock;

std::string millisecondsSince(Clock::time_point start) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

[[noreturn]] void refuse() {
    throw PrivateBetaOperationError::invalidValue();
}

// Rethrows the engine's own unavailability error, so the caller sees the engine's reason rather
// than a generic refusal.
void requireInstalled(TranscriptionEngineAvailability availability,
                      const std::exception_ptr& unavailable) {
    if (availability != TranscriptionEngineAvailability::installed)
        std::rethrow_exception(unavailable);
}

// "on gpu", "on cpu", "on gpu+cpu", or "elsewhere" when no program ran here.
std::string place(const std::optional<TranscriptionEngineDevice>& device) {
    if (!device) return "elsewhere";
    return "on " + std::string(TranscriptionEngineDevices::rawValue(*device));
}

// Counts a word at each change from white space to anything else, within each segment. "a  b"
// counts 2, and so do "a" and "b" on two lines, since a word never spans segments.
std::size_t wordCount(const std::vector<PrivateBetaTranscriptSegment>& segments) {
    std::size_t words = 0;
    for (const auto& segment : segments) {
        bool inWord = false;
        for (const char32_t c : utf8::scalars(segment.text())) {
            const bool space = unicode::isWhiteSpace(c);
            if (!space && !inWord) ++words;
            inWord = !space;
        }
    }
    return words;
}

// Space separators and the tab: what a notes line may hold and still count as empty. Line
// breaks are text.
bool isBlank(char32_t c) {
    const bool lineBreak = (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
    return unicode::isTrimmedSpace(c) && !lineBreak;
}

// A line with empty text holds no text, because all_of over no scalars is true.
bool holdsText(const OutlineLine& line) {
    const std::u32string scalars = utf8::scalars(line.text);
    return !std::all_of(scalars.begin(), scalars.end(), isBlank);
}

// When a line is both past the end and out of order, the past-end message is given.
std::string refusalMessage(std::int64_t end, std::int64_t overlap, bool pastEnd) {
    if (pastEnd) return "ends " + std::to_string(end) + " ms, past the audio's end";
    return "starts " + std::to_string(overlap) +
           " ms before the line before it ended: the transcript is out of order";
}

// The whole audio of the source the opener gives; an opener that gives none is refused.
std::vector<std::uint8_t> readOpened(const LocalStageRunner::AudioOpener& audio) {
    const std::unique_ptr<StageAudioSource> source = audio();
    if (!source) refuse();
    return LocalStageRunner::read(*source);
}

// The engine's provenance, once the shared settings let the stage run that engine.
template <typename Engine>
auto runnableProvenance(const Engine& engine, EngineStage stage,
                        const std::filesystem::path& stateDirectory) {
    auto provenance = engine.provenance();
    SharedOpenRouterSettings::requireRunnable(EngineStages::rawValue(stage), provenance.backendID,
                                              stateDirectory);
    return provenance;
}

// Wraps one given engine in a speakers registry whose only factory returns that engine. Its store
// is for the speakers stage, in the same state directory as the transcription store.
StageEngines<SpeakerIdentificationEngine> singleSpeakerEngine(
    const std::shared_ptr<SpeakerIdentificationEngine>& engine, const ActiveBackendStore& store) {
    const std::string backendID = engine->provenance().backendID;
    EngineRegistry<SpeakerIdentificationEngine> registry(
        EngineStage::speakers, backendID, std::nullopt, nullptr,
        {{backendID, [engine] { return engine; }}});
    return {std::move(registry), ActiveBackendStore(store.stateDirectory(), EngineStage::speakers)};
}

}  // namespace

LocalStageRunner::LocalStageRunner(
    EngineRegistry<TranscriptionEngine> engines, ActiveBackendStore activeBackend,
    std::optional<StageEngines<SpeakerIdentificationEngine>> speakers,
    std::optional<StageEngines<OutlineGenerationEngine>> outlines)
    : engines_(std::move(engines)),
      activeBackend_(std::move(activeBackend)),
      speakers_(std::move(speakers)),
      outlines_(std::move(outlines)) {}

LocalStageRunner::LocalStageRunner(
    EngineRegistry<TranscriptionEngine> engines, ActiveBackendStore activeBackend,
    const std::shared_ptr<SpeakerIdentificationEngine>& speakerEngine,
    std::optional<StageEngines<OutlineGenerationEngine>> outlines)
    : engines_(std::move(engines)),
      activeBackend_(std::move(activeBackend)),
      outlines_(std::move(outlines)) {
    // The body runs after activeBackend_ has taken the moved-from parameter, so it must read the
    // member. With no engine, speakers_ stays empty and every speaker call throws unavailable.
    if (speakerEngine) speakers_ = singleSpeakerEngine(speakerEngine, activeBackend_);
}

TranscriptionEngineResult LocalStageRunner::transcribe(
    std::string_view locale, std::int64_t durationMilliseconds,
    const std::optional<TranscriptProvenance>& expecting,
    const std::shared_ptr<TranscriptionCancellation>& cancellation,
    const EngineProgressCallback& progress, const AudioOpener& audio) const {
    const auto start = Clock::now();
    const auto engine = engines_.engine(activeBackend_.activeBackendID(engines_));
    requireInstalled(engine->availability(), engine->unavailableError());
    KavriLog::debug(inferenceArea,
                    "transcription: its engine checked in " + millisecondsSince(start) + " ms");
    const TranscriptProvenance own = engine->provenance();
    if (expecting && *expecting != own) refuse();  // all four fields
    // Checked before any audio is read, so a locale with no route costs no read.
    const auto language = ModelCatalog::recordingLanguage(locale);
    if (!language) {
        KavriLog::info(inferenceArea, "transcription: the recording's language " +
                                          std::string(locale) + " has no route on this computer");
        throw CompanionBackendError::languageNotTranscribed();
    }

    const auto readStart = Clock::now();
    const std::vector<std::uint8_t> pcm = readOpened(audio);
    KavriLog::debug(inferenceArea,
                    "transcription: its audio read in " + millisecondsSince(readStart) + " ms");
    // Silent audio returns an empty result with the engine's silent provenance, no device and no
    // module, and the engine never runs.
    if (!SpeechPieces::holdsSpeech(pcm)) {
        KavriLog::info(inferenceArea,
                       "transcription with " + own.backendID + ": no speech, no engine runs");
        return TranscriptionEngineResult{.segments = {},
                                         .provenance = engine->silentProvenance(),
                                         .device = std::nullopt,
                                         .module = std::string(TranscriptionModule::none),
                                         .languageRuns = {}};
    }

    KavriLog::debug(inferenceArea,
                    "transcription with " + own.backendID + " begins in " + *language);
    TranscriptionEngineResult result = engine->transcribe(pcm, *language, cancellation, progress);
    // The result's provenance must be one the engine accepts as its own. For a routed engine it
    // may name another backend, which the log below shows.
    if (!engine->produced(result.provenance)) refuse();
    std::vector<PrivateBetaTranscriptSegment> kept;
    // Validation may repair overlaps or refuse the whole result. Lines without letters, marks or
    // numbers are dropped only afterwards, so they still take part in the order checks.
    for (auto& segment : validateSegments(result.segments, durationMilliseconds)) {
        if (holdsWords(segment)) kept.push_back(std::move(segment));
    }
    std::string name = result.provenance.backendID;
    // Example: a package A run by an engine whose own ID is B is logged as "A (routed by B)".
    if (name != own.backendID) name += " (routed by " + own.backendID + ")";
    KavriLog::info(inferenceArea, "transcription with " + name + " done in " +
                                      millisecondsSince(readStart) + " ms " + place(result.device) +
                                      ": " + std::to_string(kept.size()) + " lines, " +
                                      std::to_string(wordCount(kept)) + " words");
    result.segments = std::move(kept);
    return result;
}

SpeakerIdentificationResult LocalStageRunner::identifySpeakers(
    std::int64_t durationMilliseconds,
    const std::optional<SpeakerIdentificationProvenance>& expecting, SpeakerPass pass,
    const std::shared_ptr<TranscriptionCancellation>& cancellation,
    const EngineProgressCallback& progress, const AudioOpener& audio) const {
    // Without a speakers stage every speaker call throws unavailable, before any audio is read.
    if (!speakers_) throw CompanionBackendError::speakerIdentificationUnavailable();
    const auto engine = speakers_->active();
    requireInstalled(engine->availability(), engine->unavailableError());
    const SpeakerIdentificationProvenance own = engine->provenance();
    if (expecting && *expecting != own) refuse();  // backend, revision, both digests
    const auto start = Clock::now();
    KavriLog::debug(inferenceArea, "speakers with " + own.backendID + " begin");
    const std::vector<std::uint8_t> pcm = readOpened(audio);
    SpeakerIdentificationResult result =
        engine->identifySpeakers(pcm, pass, cancellation, progress);
    if (!engine->produced(result.provenance)) refuse();
    validateTurns(result.turns, durationMilliseconds);
    // Only non-core passes log the engine revision they ran as.
    if (pass != SpeakerPass::core) {
        KavriLog::info(inferenceArea, "speakers level " +
                                          std::string(SpeakerPasses::rawValue(pass)) + " ran as " +
                                          result.provenance.engineRevision);
    }
    KavriLog::info(inferenceArea, "speakers with " + result.provenance.backendID + " done in " +
                                      millisecondsSince(start) + " ms " + place(result.device) +
                                      ": " + std::to_string(result.turns.size()) + " turns");
    return result;
}

std::shared_ptr<OutlineGenerationEngine> LocalStageRunner::activeOutlineEngine() const {
    // A missing notes stage and a failure inside active() are both logged here and rethrown
    // unchanged.
    try {
        if (!outlines_) throw CompanionBackendError::outlineGenerationUnavailable();
        return outlines_->active();
    } catch (const std::exception& error) {
        KavriLog::error(outlineArea, "no notes engine is chosen", error);
        throw;
    }
}

GeneratedOutline LocalStageRunner::writeOutline(
    const std::vector<OutlineLine>& lines, const OutlineRun& run,
    const std::optional<std::string>& language, const std::optional<OutlineProvenance>& expecting,
    const std::shared_ptr<TranscriptionCancellation>& cancellation,
    const EngineProgressCallback& progress) const {
    const auto engine = activeOutlineEngine();
    const OutlineProvenance own = engine->provenance();
    const std::string& backendID = own.backendID;
    // Unlike requireInstalled, this logs before rethrowing the engine's error.
    if (engine->availability() != TranscriptionEngineAvailability::installed) {
        KavriLog::error(outlineArea, "notes with " + backendID + ": the engine is not installed");
        std::rethrow_exception(engine->unavailableError());
    }
    const bool asRecorded = !expecting || *expecting == own;
    // Refused when a recorded engine differs from the current one, or when no line holds more than
    // blanks; an empty list of lines counts as holding none.
    if (!asRecorded || std::none_of(lines.begin(), lines.end(), holdsText)) {
        KavriLog::error(outlineArea,
                        "notes with " + backendID + " refused: " + std::to_string(lines.size()) +
                            " lines, engine as recorded " + (asRecorded ? "true" : "false"));
        refuse();
    }
    const auto start = Clock::now();
    // Only the first 12 characters of the prompt digest are logged.
    KavriLog::info(outlineArea, "notes with " + backendID + " begin: " +
                                    std::to_string(lines.size()) + " lines, " + run.formatID() +
                                    ", prompt " + run.promptSHA256().substr(0, 12));
    GeneratedOutline notes;
    try {
        notes = engine->generate(lines, run, language, cancellation, progress);
    } catch (const std::exception& error) {
        // A failure after cancellation is logged as a stop rather than an error; either way the
        // original exception is rethrown.
        if (cancellation->isCancelled()) {
            KavriLog::info(outlineArea, "notes with " + backendID + " stopped after " +
                                            millisecondsSince(start) + " ms");
        } else {
            KavriLog::error(
                outlineArea,
                "notes with " + backendID + " failed after " + millisecondsSince(start) + " ms",
                error);
        }
        throw;
    }
    KavriLog::info(outlineArea, "notes with " + backendID + " done in " + millisecondsSince(start) +
                                    " ms " + place(notes.device) + " (" +
                                    std::string(OutlinePrompt::version) +
                                    "): " + std::to_string(unicode::graphemeCount(notes.markdown)) +
                                    " characters" + notes.checksNote());
    return notes;
}

// Each provenance function resolves the same active engine the stage would run, and returns its
// provenance after SharedOpenRouterSettings::requireRunnable has been called for the stage and
// backend.
TranscriptProvenance LocalStageRunner::transcriptionProvenance() const {
    return runnableProvenance(*engines_.engine(activeBackend_.activeBackendID(engines_)),
                              EngineStage::transcription, activeBackend_.stateDirectory());
}

SpeakerIdentificationProvenance LocalStageRunner::speakerProvenance() const {
    if (!speakers_) throw CompanionBackendError::speakerIdentificationUnavailable();
    return runnableProvenance(*speakers_->active(), EngineStage::speakers,
                              activeBackend_.stateDirectory());
}

OutlineProvenance LocalStageRunner::outlineProvenance() const {
    if (!outlines_) throw CompanionBackendError::outlineGenerationUnavailable();
    return runnableProvenance(*outlines_->active(), EngineStage::outlines,
                              activeBackend_.stateDirectory());
}

std::vector<std::uint8_t> LocalStageRunner::read(StageAudioSource& source) {
    const std::int64_t frames = source.frameCount();
    // Negative or oversized frame counts are refused before any allocation. Each frame is two
    // bytes, so 3 frames expect 6 bytes.
    if (frames < 0 || frames > maximumFrames) refuse();
    const auto expected = static_cast<std::size_t>(frames) * 2;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(expected);
    const std::int64_t pieces = source.pieceCount();
    // Pieces are appended in index order. bytes.size() never exceeds expected, so expected -
    // bytes.size() cannot wrap. Example: with 6 bytes expected, pieces of 4 and 4 bytes are
    // refused at the second, since 4 > 2.
    for (std::int64_t index = 0; index < pieces; ++index) {
        const std::vector<std::uint8_t> piece = source.read(index);
        // A source that gives more than it claimed is refused before it can grow the buffer.
        if (piece.size() > expected - bytes.size()) refuse();
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    // A source that gives less than it claimed is refused as well.
    if (bytes.size() != expected) refuse();
    return bytes;
}

std::vector<PrivateBetaTranscriptSegment> LocalStageRunner::validateSegments(
    const std::vector<PrivateBetaTranscriptSegment>& segments, std::int64_t durationMilliseconds) {
    // The line count is capped before anything is copied.
    if (segments.size() > maximumSegments) refuse();
    std::vector<PrivateBetaTranscriptSegment> checked;
    checked.reserve(segments.size());
    std::int64_t previousEnd = 0;
    for (std::size_t index = 0; index < segments.size(); ++index) {
        const auto& segment = segments[index];
        const std::int64_t end = segment.endMilliseconds();
        // end ≥ 1 for every checked line, so subtracting the slack cannot overflow.
        const bool pastEnd = end - endSlackMilliseconds > durationMilliseconds;
        // A positive overlap means the line starts before the previous line ended. An overlap up
        // to repairedOverlapMilliseconds is repaired if the line still ends after the previous
        // end; a larger overlap, or one that does not end later, refuses the whole transcript.
        const std::int64_t overlap = previousEnd - segment.startMilliseconds();
        const bool outOfOrder =
            overlap > repairedOverlapMilliseconds || (overlap > 0 && previousEnd >= end);
        if (pastEnd || outOfOrder) {
            KavriLog::warning(inferenceArea, "line " + std::to_string(index + 1) + " of " +
                                                 std::to_string(segments.size()) + " " +
                                                 refusalMessage(end, overlap, pastEnd));
            refuse();
        }
        // Repair example: with a previous end of 1000, a line at 990–2000 becomes 1000–2000, and
        // any word start before 1000 moves to 1000, provided 10 ms is within
        // repairedOverlapMilliseconds.
        if (overlap <= 0) {
            checked.push_back(segment);
        } else {
            std::vector<std::int64_t> wordStarts = segment.wordStartsMilliseconds();
            for (auto& wordStart : wordStarts) wordStart = std::max(wordStart, previousEnd);
            checked.emplace_back(previousEnd, end, segment.text(), std::move(wordStarts));
        }
        // The end is never changed, so the next line is checked against this line's own end.
        previousEnd = end;
    }
    return checked;
}

void LocalStageRunner::validateTurns(const std::vector<SpeakerTurnSpan>& turns,
                                     std::int64_t durationMilliseconds) {
    if (turns.size() > maximumTurns) refuse();
    std::int64_t previousStart = 0;
    for (const auto& turn : turns) {
        // Turns need only non-decreasing starts, so they may overlap. Each end is checked against
        // the duration plus endSlackMilliseconds, not against other turns.
        if (turn.startMilliseconds() < previousStart ||
            turn.endMilliseconds() - endSlackMilliseconds > durationMilliseconds)
            refuse();
        previousStart = turn.startMilliseconds();
    }
}

// transcribe uses this after validation to drop lines with no letter, mark or number.
bool LocalStageRunner::holdsWords(const PrivateBetaTranscriptSegment& segment) {
    return unicode::containsLetterMarkOrNumber(segment.text());
}

}  // namespace kavri
