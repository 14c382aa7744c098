/*
 * Runs speaker identification through an external diarization program and turns its RTTM output
 * into numbered speaker turns. Whenever the local run can't go ahead or doesn't succeed, the whole
 * request goes to a fallback engine. identifySpeakers checks the audio and cancellation first,
 * then locates the program and the verified diarization file, asks the GpuPolicy to admit
 * requiredWorkingSet for the recording's length, writes the recording into a workspace and runs
 * the program. A missing program or model, a refused GPU, a failed or crashed exit, or reaching
 * the catalog's speaker limit each log a reason and call fallenBack; unreadable output,
 * cancellation and runner errors pass out instead. The pass overload wraps this with noise
 * cleaning and the fallback's refining step, adding pass modules to the provenance.
 */
#include "inference/engines/NemotronSpeakerIdentificationEngine.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "backend/models/SpeakerPassUnsupported.hpp"
#include "backend/models/TranscriptionCancellation.hpp"
#include "inference/engines/SpeakerEngineErrors.hpp"
#include "inference/engines/SpeakerNoiseReduction.hpp"
#include "inference/engines/SpeakerOutputText.hpp"
#include "logging/KavriLog.hpp"
#include "platform/errors/CancellationError.hpp"
#include "platform/text/EngineOutputLines.hpp"
#include "platform/text/Utf8.hpp"

namespace kavri {

namespace {

using ModelCatalog::FileRole;
namespace fs = std::filesystem;

constexpr std::string_view area = "inference";
constexpr std::string_view toFallback = ": the speaker run goes to the fallback engine";
// The saturated value requiredWorkingSet returns whenever its arithmetic would overflow.
constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();

// Used for both digest fields of the provenance; an entry without a diarization file gives an
// empty digest.
std::string diarizationDigest(const ModelCatalog::Entry& entry) {
    const auto* file = entry.file(FileRole::diarization);
    return file == nullptr ? std::string() : file->sha256;
}

// Views the PCM bytes as characters for EngineInput::checkAudio without copying them.
std::string_view textOf(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ⌈a × 15,728,640 / 60,000⌉ = ⌈a × 32,768 / 125⌉, exact, or none past 64 bits.
std::optional<std::uint64_t> audioBytes(std::uint64_t milliseconds) {
    // Dividing by 125 first keeps the multiply small. For example, 3,600,000 ms is 28,800 whole
    // steps of 32,768 bytes, which is 943,718,400 bytes with a rest of 0; a rest of 1 ms adds
    // (32,768 + 124) / 125 = 263 bytes, the rounded-up 262.144.
    const std::uint64_t whole = milliseconds / 125;
    const std::uint64_t rest = milliseconds % 125;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(whole, std::uint64_t{32768}, &bytes)) return std::nullopt;
    const std::uint64_t restBytes = (rest * 32768 + 124) / 125;
    if (__builtin_add_overflow(bytes, restBytes, &bytes)) return std::nullopt;
    return bytes;
}

// Reports completed out of a total of 1; when EngineProgress::make gives no value, nothing is
// reported.
void progressOf(const EngineProgressCallback& callback, std::int64_t completed) {
    if (!callback) return;
    if (const auto progress = EngineProgress::make(completed, 1, {})) callback(*progress);
}

// The program and the checked diarization model of a run that can go ahead.
struct ReadyRun {
    fs::path program;
    fs::path model;
};

}  // namespace

// provenance_ is fixed here from the backend ID, the engine revision and the diarization file's
// digest, which fills both digest fields.
NemotronSpeakerIdentificationEngine::NemotronSpeakerIdentificationEngine(
    InstalledModelPackage model, std::shared_ptr<SpeakerIdentificationEngine> fallback,
    std::shared_ptr<const RuntimeLocating> runtime, std::shared_ptr<RuntimeProcessRunning> runner,
    GpuPolicy gpu)
    : provenance_{model.entry().backendID, std::string(engineRevision),
                  diarizationDigest(model.entry()), diarizationDigest(model.entry())},
      local_{model,
             std::move(runner),
             std::move(gpu),
             std::move(runtime),
             std::string(runtimeRevision),
             {std::string(executableName)}},
      fallback_(std::move(fallback)) {}

bool NemotronSpeakerIdentificationEngine::produced(
    const SpeakerIdentificationProvenance& provenance) const {
    // A provenance counts if it is this engine's own run or anything the fallback claims.
    return provenance.isRun(provenance_) || fallback_->produced(provenance);
}

TranscriptionEngineAvailability NemotronSpeakerIdentificationEngine::availability() const {
    // The local side counts only when it is fully installed; any other state defers to the
    // fallback, so the engine reads as installed while either side can run.
    if (local_.availability() == TranscriptionEngineAvailability::installed) {
        return TranscriptionEngineAvailability::installed;
    }
    return fallback_->availability();
}

std::uint64_t NemotronSpeakerIdentificationEngine::requiredWorkingSet(
    std::int64_t durationMilliseconds) {
    // Negative durations count as 0 ms, which lands on the floor.
    const auto audio =
        audioBytes(static_cast<std::uint64_t>(std::max<std::int64_t>(durationMilliseconds, 0)));
    std::uint64_t core = 0;
    // core adds 183,500,800 bytes to the audio bytes. For example, 600,000 ms gives 157,286,400 +
    // 183,500,800 = 340,787,200, which is at or below 399,999,999, so the 500,000,000 floor is
    // returned.
    if (!audio || __builtin_add_overflow(*audio, std::uint64_t{183'500'800}, &core)) return most;
    if (core <= 399'999'999) return minimumWorkingSet;
    // (5 × core + 3) / 4 is ⌈1.25 × core⌉ in integers: 3,600,000 ms gives core 1,127,219,200 and a
    // result of 1,409,024,000. At core 400,000,000 it is exactly the floor, so the result doesn't
    // jump at the threshold.
    std::uint64_t scaled = 0;
    if (__builtin_mul_overflow(core, std::uint64_t{5}, &scaled) ||
        __builtin_add_overflow(scaled, std::uint64_t{3}, &scaled)) {
        return most;
    }
    return scaled / 4;
}

SpeakerIdentificationResult NemotronSpeakerIdentificationEngine::fallenBack(
    std::span<const std::uint8_t> analysisAudio,
    const std::shared_ptr<TranscriptionCancellation>& cancellation,
    const EngineProgressCallback& progress, const std::string& reason) {
    // Every fallback logs its reason at info level with the same suffix before the fallback engine
    // answers with its own provenance and device.
    KavriLog::info(area, reason + std::string(toFallback));
    return fallback_->identifySpeakers(analysisAudio, cancellation, progress);
}

SpeakerIdentificationResult NemotronSpeakerIdentificationEngine::identifySpeakers(
    std::span<const std::uint8_t> analysisAudio,
    const std::shared_ptr<TranscriptionCancellation>& cancellation,
    const EngineProgressCallback& progress) {
    // Refused audio and an already cancelled token throw before anything else, so neither reaches
    // the fallback.
    EngineInput::checkAudio(textOf(analysisAudio));
    if (cancellation->isCancelled()) throw CancellationError();
    const auto& entry = local_.model.entry();
    std::optional<ReadyRun> ready;
    // ready stays empty unless the local side is installed and the entry names a diarization file.
    if (local_.availability() == TranscriptionEngineAvailability::installed) {
        if (const auto* diarization = entry.file(FileRole::diarization)) {
            // Any std::exception from locating the program or verifying the model file is caught,
            // leaving ready empty, so the run falls back as not ready instead of failing.
            try {
                auto program = local_.runtime->executable(std::string(executableName),
                                                          std::string(runtimeRevision));
                ready = ReadyRun{std::move(program), local_.model.verifiedFile(diarization->name)};
            } catch (const std::exception&) {
                ready.reset();
            }
        }
    }
    if (!ready) {
        return fallenBack(analysisAudio, cancellation, progress,
                          std::string(backendID) + " is not ready");
    }
    // The audio is read as 32 bytes per millisecond: 320,000 bytes give 10,000 ms, which both
    // sizes the GPU request and cuts the turns in parse.
    const auto duration = static_cast<std::int64_t>(analysisAudio.size() / 32);
    // When the policy won't spare requiredWorkingSet, nothing is written or run.
    if (!local_.gpu.usesGpu(requiredWorkingSet(duration))) {
        return fallenBack(analysisAudio, cancellation, progress,
                          "no GPU admits " + std::string(backendID));
    }
    // The workspace lives for this call only; the recording is written into it, and its folder is
    // the run's working directory.
    const SpeakerWorkspace workspace(*local_.runner);
    const auto recording = workspace.writeRecording(analysisAudio);
    // Progress 0 of 1 is reported only once the run is about to start, so an earlier fallback
    // reports none of this engine's progress.
    progressOf(progress, 0);
    const auto outcome = local_.runner->run(
        ready->program,
        {"diarize", recording.native(), "--model", ready->model.native(), "--format", "rttm"},
        workspace.folder(), cancellation, RuntimeRunLimits::forDuration(duration), {});
    // A nonzero status or a crash logs a warning, and the same text becomes the fallback reason;
    // the output is not read.
    if (outcome.status != 0 || outcome.crashed) {
        const auto failure = ProgramFailed::text("nemo-speech", outcome.status, outcome.crashed);
        KavriLog::warning(area, failure);
        return fallenBack(analysisAudio, cancellation, progress, failure);
    }
    // Parse errors are not caught here: unreadable output throws rather than falling back.
    auto turns = parse(local_.runner->programOutput(outcome.standardOutput), duration);
    // Only distinct speaker numbers are counted, and reaching the limit already falls back: with a
    // limit of 8, seven speakers keep this result and eight go to the fallback.
    if (entry.speakerLimit) {
        std::set<std::int64_t> speakers;
        for (const auto& turn : turns) speakers.insert(turn.speaker());
        if (static_cast<std::int64_t>(speakers.size()) >= entry.speakerLimit->speakers) {
            return fallenBack(analysisAudio, cancellation, progress,
                              "the recording reaches the model's limit of " +
                                  std::to_string(entry.speakerLimit->speakers) + " speakers");
        }
    }
    // Completion is reported only for this engine's own successful run.
    progressOf(progress, 1);
    return SpeakerIdentificationResult(std::move(turns), provenance_,
                                       TranscriptionEngineDevice::gpu);
}

SpeakerIdentificationResult NemotronSpeakerIdentificationEngine::identifySpeakers(
    std::span<const std::uint8_t> analysisAudio, SpeakerPass pass,
    const std::shared_ptr<TranscriptionCancellation>& cancellation,
    const EngineProgressCallback& progress) {
    // The core pass is the plain run, with no module added to the provenance.
    if (pass == SpeakerPass::core) return identifySpeakers(analysisAudio, cancellation, progress);
    // cleaned is declared outside the branch because analysisAudio is made to view it and must
    // stay valid through both the run and the refining step.
    std::vector<std::uint8_t> cleaned;
    if (pass == SpeakerPass::noiseRemoved) {
        // Refused audio is refused before any cleaning work.
        EngineInput::checkAudio(textOf(analysisAudio));
        cleaned = SpeakerNoiseReduction::apply(analysisAudio);
        analysisAudio = cleaned;
    }
    auto result = identifySpeakers(analysisAudio, cancellation, progress);
    // Decided before the noise module is added, from the provenance the plain run returned.
    const bool answeredHere = result.provenance.isRun(provenance_);
    // A noise-removed result is tagged whichever side answered it; only this engine's own answer
    // goes on to refining.
    if (pass == SpeakerPass::noiseRemoved) {
        result.provenance = result.provenance.adding(SpeakerPassModule::noiseRemoved);
    }
    if (!answeredHere) return result;
    // Refining is borrowed from the fallback when it also implements SpeakerTurnRefining; without
    // it, any refined or noise-removed pass this engine answered throws after its run.
    auto* refining = dynamic_cast<SpeakerTurnRefining*>(fallback_.get());
    if (refining == nullptr)
        throw SpeakerPassUnsupported(SpeakerPass::refined, provenance_.backendID);
    // Refining sees the same audio the run saw, which is the cleaned audio for noiseRemoved; the
    // refined module is added after any noise module.
    result.turns = refining->refine(result.turns, analysisAudio, cancellation);
    result.provenance = result.provenance.adding(SpeakerPassModule::refined);
    return result;
}

std::vector<SpeakerTurnSpan> NemotronSpeakerIdentificationEngine::parse(
    std::string_view output, std::int64_t durationMilliseconds) {
    // Invalid UTF-8 logs a warning and throws, so no partial turns are returned.
    if (!utf8::isValid(output)) {
        const NemotronOutputUnreadable error;
        KavriLog::warning(area, error.description());
        throw error;
    }
    std::vector<SpeakerTurnSpan::RawTurn<std::string>> raw;
    for (const std::string_view line : unicode::engineOutputLines(output)) {
        const auto fields = SpeakerOutputText::fields(line);
        // Lines with fewer than 8 fields or a type other than SPEAKER are skipped, not errors.
        // Field 3 is the onset and field 4 the length, both in seconds; field 7 is the speaker
        // name.
        if (fields.size() < 8 || fields[0] != "SPEAKER") continue;
        const auto onset = SpeakerOutputText::finiteDouble(fields[3]);
        const auto length = SpeakerOutputText::finiteDouble(fields[4]);
        if (!onset || !length) continue;
        // Times that can't become milliseconds, such as 1e300 seconds, drop the line.
        const auto start = SpeakerOutputText::milliseconds(*onset);
        const auto end = SpeakerOutputText::milliseconds(*onset + *length);
        if (!start || !end) continue;
        // The end is cut to the recording: onset 9.0 s with length 5.0 s on a 10,000 ms recording
        // becomes 9,000–10,000. A negative start, or a start at or after the cut such as 10.0 s,
        // drops the line, and so does any turn of zero length.
        const std::int64_t cut = std::min(durationMilliseconds, *end);
        if (*start < 0 || *start >= cut) continue;
        raw.push_back({*start, cut, std::string(fields[7]), std::nullopt});
    }
    // Speaker names become numbers here, by first appearance.
    return SpeakerTurnSpan::numbered(raw);
}

}  // namespace kavri
