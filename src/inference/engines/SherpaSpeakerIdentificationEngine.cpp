/*
 * Runs local speaker identification by writing the audio into a per-run workspace, starting a
 * diarization program whose standard output gives one turn per line, and parsing those lines into
 * numbered turns cut to the recording. Before any program runs, the audio is checked, a cancelled
 * token is refused and the recording's length is weighed against the computer's memory. When the
 * first search finds at least two speakers and one long enough turn, a second program prints one
 * voice embedding per measured turn range, and SpeakerTwoPass refines the turns with them. The
 * noise-removed pass cleans the audio first, and refine runs the second pass alone over turns
 * found elsewhere.
 */
#include "inference/engines/SherpaSpeakerIdentificationEngine.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

#include "backend/host/FileSecurity.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/TranscriptionCancellation.hpp"
#include "inference/engines/SpeakerEngineErrors.hpp"
#include "inference/engines/SpeakerMemoryAdmission.hpp"
#include "inference/engines/SpeakerNoiseReduction.hpp"
#include "inference/engines/SpeakerOutputText.hpp"
#include "inference/runtime/SherpaProviderRun.hpp"
#include "logging/KavriLog.hpp"
#include "platform/errors/CancellationError.hpp"
#include "platform/text/DecimalText.hpp"
#include "platform/text/EngineOutputLines.hpp"
#include "platform/text/Utf8.hpp"

namespace kavri {

namespace {

using ModelCatalog::FileRole;
namespace fs = std::filesystem;

// Log area used for every warning and error written here.
constexpr std::string_view area = "inference";
constexpr std::string_view speakerPrefix = "speaker_";
constexpr std::string_view confidencePrefix = "confidence=";
constexpr std::string_view progressPrefix = "progress ";

// Fingerprint of the package file in the given role, or an empty string when the package has no
// such file, so construction does not fail on an incomplete package.
std::string digestOf(const ModelCatalog::Entry& entry, FileRole role) {
    const auto* file = entry.file(role);
    return file == nullptr ? std::string() : file->sha256;
}

// Views the audio bytes as characters for EngineInput::checkAudio without copying them.
std::string_view textOf(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A decimal integer with an optional sign that fits 64 bits, as the program numbers speakers.
std::optional<std::int64_t> speakerNumber(std::string_view text) {
    // Skips one leading sign; a lone sign, or empty text, has no digits and is refused before
    // text.front() is read later.
    std::size_t digitsFrom = 0;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) digitsFrom = 1;
    if (digitsFrom == text.size()) return std::nullopt;
    for (std::size_t i = digitsFrom; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    // Only the digits go to strtoll, so the sign is applied below and "+1" and "1" give the same
    // speaker.
    const std::string digits(text.substr(digitsFrom));
    errno = 0;
    char* end = nullptr;
    const long long magnitude = std::strtoll(digits.c_str(), &end, 10);
    // strtoll sets errno to ERANGE when the magnitude exceeds the long long range; errno is
    // cleared first so an earlier value cannot be taken for an overflow.
    if (errno == ERANGE) {
        // Only −2^63 has a magnitude past the positive range.
        if (text.front() == '-' && digits == "9223372036854775808") return INT64_MIN;
        return std::nullopt;
    }
    // Negating is safe here: the magnitude parsed without overflow, so it is at most 2^63 - 1.
    return text.front() == '-' ? -static_cast<std::int64_t>(magnitude)
                               : static_cast<std::int64_t>(magnitude);
}

// Outer none: unreadable; inner none: "n/a", a turn without confidence.
std::optional<std::optional<std::int64_t>> confidenceThousandths(std::string_view text) {
    // "n/a" is a readable turn with no confidence, unlike an unreadable value, which the caller
    // turns into an error.
    if (text == "n/a") return std::optional<std::int64_t>();
    const auto value = SpeakerOutputText::finiteDouble(text);
    // Confidence must lie from -1 to 1; NaN and infinities are refused by finiteDouble, and 1.2
    // fails here.
    if (!value || std::fabs(*value) > 1.0) return std::nullopt;
    // Stored in thousandths rounded half away from zero: 0.873 gives 873 and -0.0005 gives -1.
    return std::optional<std::int64_t>(static_cast<std::int64_t>(std::round(*value * 1000.0)));
}

// Times are still in seconds here and become milliseconds only in parse, where out-of-range values
// drop the turn.
struct TurnLine {
    double startSeconds;
    double endSeconds;
    std::int64_t speaker;
};

// Expects "start -- end speaker_N"; any line not in this shape is treated as unrelated program
// output and skipped by the caller.
std::optional<TurnLine> turnLine(const std::vector<std::string_view>& fields) {
    // The confidence field is not checked here, so a line missing it is still a turn line and
    // makes parse throw rather than skip it.
    if (fields.size() < 4 || fields[1] != "--" || !fields[3].starts_with(speakerPrefix)) {
        return std::nullopt;
    }
    const auto start = SpeakerOutputText::finiteDouble(fields[0]);
    const auto end = SpeakerOutputText::finiteDouble(fields[2]);
    const auto speaker = speakerNumber(fields[3].substr(speakerPrefix.size()));
    if (!start || !end || !speaker) return std::nullopt;
    return TurnLine{*start, *end, *speaker};
}

// Logs the same description that the thrown error carries, so the log and the error name the same
// line.
[[noreturn]] void confidenceUnreadable(std::string_view line) {
    const SpeakerConfidenceUnreadable error{std::string(line)};
    KavriLog::warning(area, error.description());
    throw error;
}

// Counts speaker numbers once each; two turns by speaker 3 count as one.
std::size_t distinctSpeakers(const std::vector<SpeakerTurnSpan>& turns) {
    std::set<std::int64_t> speakers;
    for (const auto& turn : turns) speakers.insert(turn.speaker());
    return speakers.size();
}

// True as soon as one turn lasts at least centreMinimumMilliseconds, the length the second pass
// needs.
bool hasCentreLengthTurn(const std::vector<SpeakerTurnSpan>& turns) {
    for (const auto& turn : turns) {
        if (turn.endMilliseconds() - turn.startMilliseconds() >=
            SpeakerTwoPass::centreMinimumMilliseconds) {
            return true;
        }
    }
    return false;
}

// One "start end" line per range, in turn order, which the embedding program must answer with one
// output line each.
void writeRanges(const fs::path& file,
                 const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges) {
    std::string text;
    for (const auto& [start, end] : ranges) {
        text += std::to_string(start) + " " + std::to_string(end) + "\n";
    }
    // Written atomically so the program never reads a partly written ranges file.
    FileSecurity::write(text, file, FileSecurity::WriteOption::atomic);
}

}  // namespace

// Provenance is built once from the backend ID, engine revision and both model fingerprints, and
// stays the same for every run of this engine.
SherpaSpeakerIdentificationEngine::SherpaSpeakerIdentificationEngine(
    InstalledModelPackage model, std::shared_ptr<const RuntimeLocating> runtime,
    std::shared_ptr<RuntimeProcessRunning> runner, std::uint64_t physicalMemory, GpuPolicy gpu)
    : provenance_{model.entry().backendID, std::string(engineRevision),
                  digestOf(model.entry(), FileRole::segmentation),
                  digestOf(model.entry(), FileRole::embedding)},
      local_{model,
             std::move(runner),
             gpu.forModel(model.entry()),
             std::move(runtime),
             std::string(programRevision),
             {std::string(executableName), std::string(embedExecutableName)}},
      physicalMemory_(physicalMemory) {}

void SherpaSpeakerIdentificationEngine::admit(std::size_t byteCount) const {
    // Audio length in milliseconds at 32 bytes each, so two seconds of 64,000 bytes gives 2,000.
    const auto duration = static_cast<std::int64_t>(byteCount / 32);
    // Unknown memory is refused with its own error before the admission rule is asked, so it is
    // never reported as too little memory.
    if (physicalMemory_ == 0) {
        KavriLog::error(area, "a speaker run is refused: this computer's memory could not be read");
        throw SpeakerMemoryUnknown();
    }
    if (SpeakerMemoryAdmission::admits(duration, physicalMemory_)) return;
    const double peak = SpeakerMemoryAdmission::expectedPeakBytes(duration);
    // Minutes are bytes over 1,920,000 (32 bytes times 60,000 ms) and both sizes are whole
    // gigabytes of 10^9 bytes, truncated: 460,800,000 bytes needing 9.4e9 of 8,589,934,592 logs
    // "240 min", "9 GB" and "8 GB".
    KavriLog::warning(area, "a speaker run of " + std::to_string(byteCount / 1'920'000) +
                                " min is refused: it needs about " +
                                std::to_string(static_cast<std::uint64_t>(peak / 1e9)) + " GB of " +
                                std::to_string(physicalMemory_ / 1'000'000'000) + " GB");
    throw SpeakerMemoryRefusal::notEnoughMemory();
}

std::vector<std::string> SherpaSpeakerIdentificationEngine::diarizationArguments(
    const fs::path& segmentation, const fs::path& embedding, const std::string& provider,
    const ModelCatalog::SpeakerClustering& clustering, const fs::path& recording) const {
    // The order is fixed: the tests read the provider at index 5 and the clustering values at 7 to
    // 9, and the recording path must come last.
    return {"--print-args=false",
            "--segmentation.pyannote-model=" + segmentation.native(),
            "--embedding.model=" + embedding.native(),
            "--segmentation.num-threads=4",
            "--embedding.num-threads=4",
            "--segmentation.provider=" + provider,
            "--embedding.provider=" + provider,
            "--clustering.cluster-threshold=" + decimal::shortestText(clustering.threshold),
            "--min-duration-on=" + decimal::shortestText(clustering.minDurationOnSeconds),
            "--min-duration-off=" + decimal::shortestText(clustering.minDurationOffSeconds),
            "--clustering.compute-confidence=true",
            recording.native()};
}

SpeakerIdentificationResult SherpaSpeakerIdentificationEngine::identifySpeakers(
    std::span<const std::uint8_t> analysisAudio,
    const std::shared_ptr<TranscriptionCancellation>& cancellation,
    const EngineProgressCallback& progressCallback) {
    // Audio is refused before the cancellation and memory checks, so odd-sized input fails the
    // same way whatever the token or memory.
    EngineInput::checkAudio(textOf(analysisAudio));
    // A token already cancelled is reported as an invalid value here, not as CancellationError as
    // refine does.
    if (cancellation->isCancelled()) throw PrivateBetaOperationError::invalidValue();
    // Memory admission comes before the package checks and before any workspace or program, so a
    // refused recording starts nothing.
    admit(analysisAudio.size());
    const auto duration = static_cast<std::int64_t>(analysisAudio.size() / 32);
    const auto& entry = local_.model.entry();
    if (!entry.speakerClustering) {
        KavriLog::warning(
            area, "the speaker package " + entry.backendID + " declares no clustering settings");
        throw PrivateBetaOperationError::invalidValue();
    }
    // Locating the program happens before the workspace is made, so a missing executable leaves
    // nothing to clean up.
    const auto program =
        local_.runtime->executable(std::string(executableName), std::string(programRevision));
    const auto* segmentationFile = entry.file(FileRole::segmentation);
    const auto* embeddingFile = entry.file(FileRole::embedding);
    if (segmentationFile == nullptr || embeddingFile == nullptr) {
        const SpeakerPackageIncomplete error(entry.backendID);
        KavriLog::warning(area, error.description());
        throw error;
    }
    const auto segmentation = local_.model.verifiedFile(segmentationFile->name);
    const auto embedding = local_.model.verifiedFile(embeddingFile->name);
    // The workspace lives until this function returns, so the second pass can still write its
    // ranges file into the same folder.
    const SpeakerWorkspace workspace(*local_.runner);
    const auto recording = workspace.writeRecording(analysisAudio);

    // Shared across provider attempts, so a retry on the CPU does not report a percentage the GPU
    // attempt already reported.
    std::optional<EngineProgress> lastReported;
    // SherpaProviderRun calls the lambda once per provider it tries; the tests show a failed GPU
    // run redone on the CPU, with run.onGpu telling which one produced the output.
    const auto run = SherpaProviderRun::run(
        local_.gpu, SherpaWorkload::speakers, 1,
        [&](const std::string& provider, const SherpaProviderRun::LineSink& sink) {
            return local_.runner->run(program,
                                      diarizationArguments(segmentation, embedding, provider,
                                                           *entry.speakerClustering, recording),
                                      workspace.folder(), cancellation,
                                      RuntimeRunLimits::forDuration(duration),
                                      [&](const std::string& line) {
                                          // Every line goes to the provider run's sink before
                                          // progress is read from it.
                                          sink(line);
                                          const auto reported = progress(line);
                                          // Only a change is reported: 12.5% then 12% reports 12
                                          // once, but 13 followed by 12 reports 12 again.
                                          if (!reported || reported == lastReported) return;
                                          lastReported = reported;
                                          if (progressCallback) progressCallback(*reported);
                                      });
        });
    // Any non-zero status fails the run even if some turns were printed.
    if (run.outcome.status != 0) {
        throw ProgramFailed("speaker identification", run.outcome.status, run.outcome.crashed);
    }
    // Turns are cut to the recording's length in milliseconds.
    const auto turns = parse(local_.runner->programOutput(run.outcome.standardOutput), duration);
    // Returns the turns unchanged when the second pass does not apply.
    auto refined = twoPass(turns, embedding, recording, workspace.folder(), cancellation, duration);
    return SpeakerIdentificationResult(
        std::move(refined), provenance_,
        run.onGpu ? TranscriptionEngineDevice::gpu : TranscriptionEngineDevice::cpu);
}

SpeakerIdentificationResult SherpaSpeakerIdentificationEngine::identifySpeakers(
    std::span<const std::uint8_t> analysisAudio, SpeakerPass pass,
    const std::shared_ptr<TranscriptionCancellation>& cancellation,
    const EngineProgressCallback& progressCallback) {
    // Any pass other than noiseRemoved, refined included, runs the plain search, which always
    // tries the second pass.
    if (pass != SpeakerPass::noiseRemoved) {
        return identifySpeakers(analysisAudio, cancellation, progressCallback);
    }
    // Refused audio is refused before any cleaning work.
    EngineInput::checkAudio(textOf(analysisAudio));
    // The cleaned audio goes through the full plain search, including its own audio, cancellation
    // and memory checks.
    const auto cleaned = SpeakerNoiseReduction::apply(analysisAudio);
    auto result = identifySpeakers(cleaned, cancellation, progressCallback);
    // Only the provenance changes, gaining the noise-removed marker; the device and turns stay as
    // the search gave them.
    result.provenance = provenance_.adding(SpeakerPassModule::noiseRemoved);
    return result;
}

std::vector<SpeakerTurnSpan> SherpaSpeakerIdentificationEngine::refine(
    const std::vector<SpeakerTurnSpan>& turns, std::span<const std::uint8_t> analysisAudio,
    const std::shared_ptr<TranscriptionCancellation>& cancellation) {
    EngineInput::checkAudio(textOf(analysisAudio));
    // Unlike identifySpeakers, a cancelled token is reported here as CancellationError.
    if (cancellation->isCancelled()) throw CancellationError();
    const auto& entry = local_.model.entry();
    const auto* embeddingFile = entry.file(FileRole::embedding);
    if (embeddingFile == nullptr) {
        const SpeakerPackageIncomplete error(entry.backendID);
        KavriLog::warning(area, error.description());
        throw error;
    }
    // Only the embedding model is needed; a package missing the segmentation model can still
    // refine.
    const auto embedding = local_.model.verifiedFile(embeddingFile->name);
    const SpeakerWorkspace workspace(*local_.runner);
    const auto recording = workspace.writeRecording(analysisAudio);
    // No memory admission is made here; the duration is passed only to bound the embedding
    // program's run.
    return twoPass(turns, embedding, recording, workspace.folder(), cancellation,
                   static_cast<std::int64_t>(analysisAudio.size() / 32));
}

std::vector<SpeakerTurnSpan> SherpaSpeakerIdentificationEngine::twoPass(
    const std::vector<SpeakerTurnSpan>& turns, const fs::path& embedding, const fs::path& input,
    const fs::path& workspace, const std::shared_ptr<TranscriptionCancellation>& cancellation,
    std::int64_t durationMilliseconds) const {
    // Refinement needs at least two speakers and one turn of centre length; otherwise the input is
    // returned as it is and no program runs.
    if (distinctSpeakers(turns) < 2 || !hasCentreLengthTurn(turns)) return turns;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    // Turns without a measured range get no line in the ranges file.
    for (const auto& turn : turns) {
        if (const auto range = SpeakerTwoPass::measuredRange(turn)) ranges.push_back(*range);
    }
    const auto rangesFile = workspace / "turns.txt";
    writeRanges(rangesFile, ranges);
    const auto program =
        local_.runtime->executable(std::string(embedExecutableName), local_.revision);
    // The embedding program always runs on the CPU with four threads and takes no line callback,
    // so it reports no progress.
    const auto outcome = local_.runner->run(
        program,
        {"--model=" + embedding.native(), "--input=" + input.native(),
         "--ranges=" + rangesFile.native(), "--provider=cpu", "--num-threads=4"},
        workspace, cancellation, RuntimeRunLimits::forDuration(durationMilliseconds), {});
    if (outcome.status != 0) throw ProgramFailed("speaker voices", outcome.status, outcome.crashed);
    const auto lines = parseEmbeddings(local_.runner->programOutput(outcome.standardOutput));
    // The program must print exactly one line per range; any other count is refused, with both
    // counts in the error.
    if (lines.size() != ranges.size()) {
        const SpeakerVoicesUnreadable error(static_cast<std::int64_t>(ranges.size()),
                                            static_cast<std::int64_t>(lines.size()), std::nullopt);
        KavriLog::warning(area, error.description());
        throw error;
    }
    std::vector<std::optional<SpeakerTwoPass::Embedding>> embeddings;
    embeddings.reserve(turns.size());
    // next walks the printed lines while the loop walks all turns, so this relies on measuredRange
    // answering the same for each turn as in the first loop.
    std::size_t next = 0;
    for (const auto& turn : turns) {
        // Turns with no measured range get no embedding, keeping embeddings the same length as
        // turns for SpeakerTwoPass::refine.
        embeddings.push_back(SpeakerTwoPass::measuredRange(turn) ? lines[next++] : std::nullopt);
    }
    return SpeakerTwoPass::refine(turns, embeddings);
}

std::optional<EngineProgress> SherpaSpeakerIdentificationEngine::progress(
    std::string_view errorLine) {
    // The size check refuses "progress %"-like lines too short to hold a prefix and a percent
    // sign.
    if (!errorLine.starts_with(progressPrefix) || !errorLine.ends_with('%') ||
        errorLine.size() < progressPrefix.size() + 1) {
        return std::nullopt;
    }
    // The text between the prefix and the percent sign must be a finite number, so "progress
    // 12%", with two spaces, and "progress nan%" give none.
    const auto value = SpeakerOutputText::finiteDouble(
        errorLine.substr(progressPrefix.size(), errorLine.size() - progressPrefix.size() - 1));
    if (!value) return std::nullopt;
    // Rounded down: 99.99 gives 99 and -0.5 gives -1, which is then refused.
    const double completed = std::floor(*value);
    // Checked before converting: a value past 100 never becomes an integer.
    if (completed < 0 || completed > 100) return std::nullopt;
    // Always reported out of 100.
    return EngineProgress::make(static_cast<std::int64_t>(completed), 100, {});
}

std::vector<SpeakerTurnSpan> SherpaSpeakerIdentificationEngine::parse(
    std::string_view output, std::int64_t durationMilliseconds) {
    // Output that is not UTF-8 is refused as a whole before any line is read.
    if (!utf8::isValid(output)) throw PrivateBetaOperationError::invalidValue();
    std::vector<SpeakerTurnSpan::RawTurn<std::int64_t>> raw;
    for (const std::string_view line : unicode::engineOutputLines(output)) {
        const auto fields = SpeakerOutputText::fields(line);
        const auto turn = turnLine(fields);
        // Lines that are not turns, such as log text or "1 - 2 speaker_1", are skipped silently.
        if (!turn) continue;
        // A turn line needs exactly five fields with the confidence last; a sixth field or a
        // missing confidence throws.
        if (fields.size() != 5 || !fields[4].starts_with(confidencePrefix)) {
            confidenceUnreadable(line);
        }
        const auto confidence = confidenceThousandths(fields[4].substr(confidencePrefix.size()));
        // Confidence is checked before the times, so an unreadable confidence throws even on a
        // turn that would be dropped.
        if (!confidence) confidenceUnreadable(line);
        const auto start = SpeakerOutputText::milliseconds(turn->startSeconds);
        const auto end = SpeakerOutputText::milliseconds(turn->endSeconds);
        // Times that do not fit milliseconds, such as 1e300 seconds, drop the turn instead of
        // failing the parse.
        if (!start || !end) continue;
        // The end is cut to the recording: 9 to 12 seconds over a 10,000 ms recording becomes
        // 9,000 to 10,000.
        const std::int64_t cut = std::min(durationMilliseconds, *end);
        // Turns starting before zero, at or after the end, or of zero length are dropped.
        if (*start < 0 || cut <= *start) continue;
        raw.push_back({*start, cut, turn->speaker, *confidence});
    }
    // numbered orders the turns by start and renumbers speakers by first appearance, as the tests
    // show with speaker 3 becoming 0 and speaker 1 becoming 1.
    return SpeakerTurnSpan::numbered(raw);
}

std::vector<std::optional<SpeakerTwoPass::Embedding>>
SherpaSpeakerIdentificationEngine::parseEmbeddings(std::string_view output) {
    // Non-UTF-8 output is refused with zero counts and a fixed reason.
    if (!utf8::isValid(output)) throw SpeakerVoicesUnreadable(0, 0, "not UTF-8 text");
    std::vector<std::optional<SpeakerTwoPass::Embedding>> embeddings;
    for (const std::string_view line : unicode::engineOutputLines(output)) {
        // "n/a" keeps its place as an empty entry so the line count still matches the ranges
        // written.
        if (line == "n/a") {
            embeddings.emplace_back();
            continue;
        }
        const auto fields = SpeakerOutputText::fields(line);
        // A line that splits into no fields is refused rather than read as an empty embedding.
        if (fields.empty()) throw SpeakerVoicesUnreadable(0, 0, std::string(line));
        SpeakerTwoPass::Embedding values;
        values.reserve(fields.size());
        for (const std::string_view field : fields) {
            const auto value = decimal::readFloat(field);
            // Every value must read and be finite; one bad value refuses the whole line.
            if (!value || !std::isfinite(*value)) {
                throw SpeakerVoicesUnreadable(0, 0, std::string(line));
            }
            values.push_back(*value);
        }
        embeddings.emplace_back(std::move(values));
    }
    return embeddings;
}

}  // namespace kavri
