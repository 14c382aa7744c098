/*
 * Transcribes a recording with the whisper.cpp program. The audio is cut into speech pieces, each
 * written as a WAV file into a transcription workspace, and one program run through
 * runOnGpuThenCpu is given every piece plus a result base name for each. While it runs, its
 * standard-error lines feed WhisperRunProgress, which turns save notices and progress percentages
 * into reports carrying the lines of pieces already saved. Afterwards each piece's JSON result is
 * read and its word-aligned lines are placed on the recording's timeline and joined across pieces
 * into transcript segments. When the language is "auto", language runs are recorded per piece. The
 * workspace is removed on every exit.
 */
#include "inference/engines/WhisperCppEngine.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/host/FileSecurity.hpp"
#include "backend/models/ModelCatalog.hpp"
#include "backend/models/SpeechPieces.hpp"
#include "logging/KavriLog.hpp"
#include "rules/transcript/Pcm16Wav.hpp"
#include "rules/transcript/TimedTextSegment.hpp"

namespace kavri {

namespace {

// A standard-error line containing this marker counts as one more piece whose result has been
// saved.
constexpr std::string_view savedMarker = ": saving output to ";
constexpr std::string_view progressPrefix = "whisper_print_progress_callback: progress = ";
// 16 samples per millisecond is 16,000 samples per second; each sample takes two bytes of the
// audio.
constexpr std::int64_t samplesPerMillisecond = 16;

// The format piece-%05zu with number 1 gives piece-00001.
std::string numbered(const char* format, std::size_t number) {
    char name[32];
    std::snprintf(name, sizeof name, format, number);
    return name;
}

// Removes the folder with everything in it when the transcription ends; a failure is ignored.
struct WorkspaceRemoval {
    std::filesystem::path folder;
    ~WorkspaceRemoval() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

// One piece of the recording and where its files lie.
struct WhisperPiece {
    IndexRange samples;
    std::filesystem::path wav;
    std::filesystem::path resultBase;

    // The program is given resultBase as its output file, and the result is read back from
    // resultBase plus ".json".
    std::filesystem::path resultFile() const { return resultBase.string() + ".json"; }
    // Sample 48,000 maps to 3000 ms; integer division rounds down.
    WhisperCppResults::PieceRange milliseconds() const {
        return {samples.start / samplesPerMillisecond, samples.end / samplesPerMillisecond};
    }
};

TimedTextSegment timedSegment(const WhisperCppResults::AlignedLine& line) {
    if (line.words.empty()) return TimedTextSegment(line.start, line.end, line.text, {});
    return TimedTextSegment::fromWords(line.start, line.end, line.text, line.words);
}

// The finished lines of one piece for a progress report: nothing when its result cannot be
// read yet or holds no text, and without the lines a transcript refuses.
std::vector<PrivateBetaTranscriptSegment> pieceLines(const WhisperPiece& piece,
                                                     std::string_view language) {
    std::vector<PrivateBetaTranscriptSegment> lines;
    try {
        // A single line the segment refuses is skipped on its own, while any other failure clears
        // the list so the piece adds nothing to this report.
        if (!WhisperCppResults::parseResult(piece.resultFile(), language).first) return lines;
        const auto words = WhisperCppResults::alignedWords(piece.resultFile());
        for (const auto& line : WhisperCppResults::alignedLines(words, piece.milliseconds())) {
            try {
                lines.emplace_back(timedSegment(line));
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
        lines.clear();
    }
    return lines;
}

// The progress of one program attempt, fed with its standard-error lines in order.
class WhisperRunProgress {
  public:
    WhisperRunProgress(const std::vector<WhisperPiece>& pieces, std::string_view language,
                       const EngineProgressCallback& callback)
        : pieces_(pieces), language_(language), callback_(callback) {}

    // With three pieces, 40% before any save reports 40 of 300. After one save notice, 5% reports
    // 100 + 5 = 105 and carries piece 1's lines. completed is raised to at least one past the last
    // report, so a report delivering lines always moves forward. min(saved, count − 1) caps the
    // base at 200, so 100% of the last piece reads 300 of 300 even after the final save notice.
    void errorLine(std::string_view line) {
        if (line.find(savedMarker) != std::string_view::npos) {
            ++saved_;
            return;
        }
        const auto percent = WhisperCppEngine::progress(line);
        if (!percent) return;
        const auto count = static_cast<std::int64_t>(pieces_.size());
        std::int64_t completed = std::min(saved_, count - 1) * 100 + *percent;
        std::vector<PrivateBetaTranscriptSegment> finished;
        if (delivered_ < saved_) {
            for (std::int64_t index = delivered_; index < std::min(saved_, count); ++index) {
                auto lines = pieceLines(pieces_[static_cast<std::size_t>(index)], language_);
                finished.insert(finished.end(), std::make_move_iterator(lines.begin()),
                                std::make_move_iterator(lines.end()));
            }
            delivered_ = saved_;
            completed = std::max(completed, (last_ ? last_->completed() : 0) + 1);
        }
        auto report = EngineProgress::make(completed, count * 100, std::move(finished));
        // Nothing is sent when make gives no report or the report equals the previous one.
        if (!report || report == last_) return;
        last_ = report;
        if (callback_) callback_(*report);
    }

  private:
    // The pieces and callback are held by reference, so they must outlive this object. transcribe
    // builds one per program attempt, so every attempt starts counting from zero.
    const std::vector<WhisperPiece>& pieces_;
    std::string_view language_;
    const EngineProgressCallback& callback_;
    std::int64_t saved_ = 0;
    std::int64_t delivered_ = 0;
    std::optional<EngineProgress> last_;
};

}  // namespace

WhisperCppEngine::WhisperCppEngine(InstalledModelPackage model,
                                   std::shared_ptr<const RuntimeLocating> runtime,
                                   std::shared_ptr<RuntimeProcessRunning> runner, GpuPolicy gpu)
    : provenance_{model.entry().backendID, std::string(engineRevision),
                  model.entry().files.at(0).name, model.entry().files.at(0).sha256},
      local_{std::move(model),   std::move(runner),           std::move(gpu),
             std::move(runtime), std::string(engineRevision), {std::string(executableName)}} {}

TranscriptionEngineAvailability WhisperCppEngine::availability() const {
    return local_.availability();
}

std::vector<std::string> WhisperCppEngine::context(const std::optional<std::string>& stylePrompt) {
    if (!stylePrompt) return {"--max-context", "0"};
    return {"--prompt", *stylePrompt, "--max-context", "224"};
}

std::optional<std::int64_t> WhisperCppEngine::progress(std::string_view errorLine) {
    // "progress =  45%" gives 45 after trimming blanks and tabs. "-0%" gives 0, while "-5%" gives
    // none, and "4.5%" gives none because "." is not a digit.
    if (!errorLine.starts_with(progressPrefix) || !errorLine.ends_with('%')) return std::nullopt;
    std::string_view number = errorLine.substr(progressPrefix.size());
    number.remove_suffix(1);
    while (!number.empty() && (number.front() == ' ' || number.front() == '\t')) {
        number.remove_prefix(1);
    }
    while (!number.empty() && (number.back() == ' ' || number.back() == '\t')) {
        number.remove_suffix(1);
    }
    bool negative = false;
    if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
        negative = number.front() == '-';
        number.remove_prefix(1);
    }
    if (number.empty()) return std::nullopt;
    // Read with saturation: any value past 100 counts as 100, however long its digits.
    std::int64_t value = 0;
    for (const char digit : number) {
        if (digit < '0' || digit > '9') return std::nullopt;
        // Capping at 1000 keeps value × 10 in range for any number of digits, and the final min
        // turns anything above 100 into 100.
        value = std::min<std::int64_t>(value * 10 + (digit - '0'), 1000);
    }
    if (negative && value > 0) return std::nullopt;
    return std::min<std::int64_t>(value, 100);
}

double WhisperCppEngine::runLimit(std::size_t audioBytes) {
    // Bytes divided by 32 is milliseconds at the 32,000 bytes per second that the seconds log
    // below uses.
    return RuntimeRunLimits::forDuration(static_cast<std::int64_t>(audioBytes / 32));
}

TranscriptionEngineResult WhisperCppEngine::transcribe(
    std::span<const std::uint8_t> analysisAudio, std::string_view language,
    const std::shared_ptr<TranscriptionCancellation>& cancellation,
    const EngineProgressCallback& progressCallback) {
    // These checks run in order before any workspace exists: language, audio, executable, verified
    // model file, then alignment preset.
    if (!ModelCatalog::acceptsRecordingLanguage(language)) {
        throw CompanionBackendError::languageNotTranscribed();
    }
    EngineInput::checkAudio(std::string_view(reinterpret_cast<const char*>(analysisAudio.data()),
                                             analysisAudio.size()));
    const auto executable =
        local_.runtime->executable(std::string(executableName), local_.revision);
    const auto modelFile = local_.model.verifiedFile(provenance_.modelIdentity);
    const auto& preset = local_.model.entry().lineTimes.alignmentPreset;
    if (!preset) {
        KavriLog::info(
            "inference",
            provenance_.backendID + " names no alignment heads: whisper.cpp cannot time its lines");
        throw CompanionBackendError::unknownTranscriptionBackend();
    }

    const auto cut = SpeechPieces::cut(analysisAudio);
    // With no speech piece, the result is empty, with no device and module none, and the program
    // never starts.
    if (cut.empty()) {
        return {{}, provenance_, std::nullopt, std::string(TranscriptionModule::none), {}};
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f",
                  static_cast<double>(analysisAudio.size()) / 32000.0);
    KavriLog::info("inference",
                   provenance_.backendID + ": " + std::to_string(cut.size()) + " pieces cut from " +
                       seconds + " s of audio, the first from " +
                       std::to_string(cut.front().start / samplesPerMillisecond) + " ms to " +
                       std::to_string(cut.front().end / samplesPerMillisecond) + " ms");

    // From here on, the folder is removed on every exit, including a throw from writing a piece or
    // from the run.
    const WorkspaceRemoval workspace{local_.runner->makeWorkspace("transcription")};
    std::vector<WhisperPiece> pieces;
    for (std::size_t index = 0; index < cut.size(); ++index) {
        const auto& range = cut[index];
        const std::string name = numbered("piece-%05zu", index + 1);
        WhisperPiece piece{range, workspace.folder / (name + ".wav"),
                           workspace.folder / (name + "-result")};
        // start and length are sample counts, doubled to byte offsets for the 16-bit samples.
        const auto bytes = analysisAudio.subspan(static_cast<std::size_t>(range.start) * 2,
                                                 static_cast<std::size_t>(range.length()) * 2);
        const auto wav = pcm16Wav(bytes);
        // A piece lives only as long as its workspace: nothing to flush to disk.
        FileSecurity::write(std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()),
                            piece.wav, FileSecurity::WriteOption::atomicUnflushed);
        pieces.push_back(std::move(piece));
    }

    const double limit = runLimit(analysisAudio.size());
    const std::string requested(language);
    const auto run =
        local_.runOnGpuThenCpu(requiredWorkingSet, std::string(executableName), [&](bool onGpu) {
            WhisperRunProgress state(pieces, requested, progressCallback);
            std::vector<std::string> arguments = {"--model",    modelFile.string(),
                                                  "--language", requested,
                                                  "--threads",  std::string(threads)};
            for (auto& part : context(local_.model.entry().stylePrompt)) {
                arguments.push_back(std::move(part));
            }
            for (const char* part : {"--no-timestamps", "--dtw"}) arguments.emplace_back(part);
            arguments.push_back(*preset);
            arguments.emplace_back("--no-flash-attn");
            if (!onGpu) arguments.emplace_back("--no-gpu");
            for (const char* part : {"--output-json-full", "--no-prints", "--print-progress"}) {
                arguments.emplace_back(part);
            }
            // All --file arguments come before all --output-file arguments, and both are listed in
            // the same piece order.
            for (const auto& piece : pieces) {
                arguments.emplace_back("--file");
                arguments.push_back(piece.wav.string());
            }
            for (const auto& piece : pieces) {
                arguments.emplace_back("--output-file");
                arguments.push_back(piece.resultBase.string());
            }
            // The run happens in the workspace folder under the limit derived from the audio
            // length, and every standard-error line goes to this attempt's progress state.
            return local_.runner->run(executable, arguments, workspace.folder, cancellation, limit,
                                      [&](const std::string& line) { state.errorLine(line); });
        });

    std::vector<AlignedLine> lines;
    std::vector<TranscriptLanguageRun> languageRuns;
    for (std::size_t index = 0; index < pieces.size(); ++index) {
        const auto& piece = pieces[index];
        const auto range = piece.milliseconds();
        // parseResult answers whether the piece has text and which language it reports.
        const auto [hasText, reported] = parseResult(piece.resultFile(), requested);
        if (!hasText) {
            KavriLog::info("inference",
                           provenance_.backendID + ": piece " + std::to_string(index + 1) + " of " +
                               std::to_string(pieces.size()) + " (" + std::to_string(range.start) +
                               " ms to " + std::to_string(range.end) +
                               " ms) came back with no text and adds no line");
            continue;
        }
        auto pieceLines = alignedLines(alignedWords(piece.resultFile()), range);
        lines.insert(lines.end(), std::make_move_iterator(pieceLines.begin()),
                     std::make_move_iterator(pieceLines.end()));
        // Language runs are kept only when "auto" was requested: one per piece with text, over
        // that piece's range.
        if (requested == "auto") languageRuns.emplace_back(range.start, range.end, reported);
    }
    std::vector<TimedTextSegment> timed;
    timed.reserve(lines.size());
    for (const auto& line : lines) timed.push_back(timedSegment(line));
    std::vector<PrivateBetaTranscriptSegment> segments;
    // Lines from all pieces pass through joinedAcrossPieces before becoming transcript segments.
    for (const auto& segment : TranscriptLines::joinedAcrossPieces(timed)) {
        segments.emplace_back(segment);
    }
    // The device comes from the run's onGpu flag.
    return {std::move(segments), provenance_,
            run.onGpu ? TranscriptionEngineDevice::gpu : TranscriptionEngineDevice::cpu,
            local_.gpu.module(), std::move(languageRuns)};
}

}  // namespace kavri
