/*
 * Transcribes a 16-bit PCM recording by cutting it into fixed-size WAV windows in a private
 * workspace and listing them in a file. One external program is then run over the whole list.
 * While the program runs, WindowFeed turns its "window N done" error lines and its JSON result
 * lines into progress reports, each carrying the segments parsed so far. After a zero exit status,
 * standard output is read again in full. It must hold exactly one JSON result line per window, and
 * each line's tokens and timings become segments shifted by their window's start. Output that
 * cannot be read throws ParakeetOutputUnreadable or a JSON decoding error.
 */
#include "inference/engines/SherpaParakeetEngine.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/host/FileSecurity.hpp"
#include "backend/models/ModelCatalog.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "inference/runtime/SherpaProviderRun.hpp"
#include "platform/json/JsonDecodingError.hpp"
#include "platform/json/JsonReader.hpp"
#include "platform/text/Utf8.hpp"
#include "rules/transcript/Pcm16Wav.hpp"
#include "rules/transcript/TokenTimingSegmenter.hpp"

namespace kavri {

namespace {

// Two bytes per sample. windowMilliseconds assumes 16 samples per millisecond, so a window's index
// times it gives the window's start within the recording.
constexpr std::int64_t windowBytes = SherpaParakeetEngine::windowSamples * 2;
constexpr std::int64_t shortestWindowBytes = SherpaParakeetEngine::shortestWindowSamples * 2;
constexpr std::int64_t windowMilliseconds = SherpaParakeetEngine::windowSamples / 16;
// Nesting limit passed to the JSON reader for one result line.
constexpr std::size_t resultLineDepth = 16;

// The engine's inputs live only as long as their workspace: nothing to flush to disk.
void writeOwnerOnly(std::string_view bytes, const std::filesystem::path& file) {
    FileSecurity::write(bytes, file, FileSecurity::WriteOption::atomicUnflushed);
}

// Deletes the transcription workspace when decodeWindows leaves by any path, ignoring removal
// errors.
struct ParakeetWorkspaceRemoval {
    std::filesystem::path folder;
    ~ParakeetWorkspaceRemoval() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

// A decimal whole number with an optional sign, within int64.
std::optional<std::int64_t> signedDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9') return std::nullopt;
        value = value * 10 + (digit - '0');
    }
    return negative ? -value : value;
}

// Any entry that is not a number makes the whole result line unreadable, so timings are never
// partly read.
std::vector<double> numbersOf(const Json& list) {
    std::vector<double> numbers;
    numbers.reserve(list.size());
    for (const auto& value : list) {
        if (!value.is_number()) throw ParakeetOutputUnreadable::resultFields();
        numbers.push_back(value.get<double>());
    }
    return numbers;
}

}  // namespace

// Keeps the expected and found counts next to the error case. resultFields passes 0 for both
// because counts do not apply to it.
ParakeetOutputUnreadable::ParakeetOutputUnreadable(Case kind, std::int64_t expected,
                                                   std::int64_t found, std::string description)
    : KavriError("ParakeetOutputUnreadable", "KavriInference.ParakeetOutputUnreadable",
                 static_cast<int>(kind), std::move(description)),
      kind_(kind),
      expected_(expected),
      found_(found) {}

ParakeetOutputUnreadable ParakeetOutputUnreadable::resultCount(std::int64_t expected,
                                                               std::int64_t found) {
    return ParakeetOutputUnreadable(Case::resultCount, expected, found,
                                    "kavri-parakeet printed " + std::to_string(found) +
                                        " result lines for " + std::to_string(expected) +
                                        " windows");
}

ParakeetOutputUnreadable ParakeetOutputUnreadable::resultFields() {
    return ParakeetOutputUnreadable(
        Case::resultFields, 0, 0,
        "a kavri-parakeet result line lacks its tokens, timestamps or durations");
}

SherpaParakeetEngine::WindowFeed::WindowFeed(std::int64_t windows, EngineProgressCallback progress)
    : windows_(windows), progress_(std::move(progress)) {}

// Called at the start of each provider attempt, so a CPU retry counts finished windows and results
// from zero. counted_ is kept, so windows already reported are not reported again.
void SherpaParakeetEngine::WindowFeed::restart() {
    done_ = 0;
    results_ = 0;
    lines_.clear();
}

// Only well-formed lines that move progress forward count: a window number at or below done_, or
// above the window count, is ignored. The report is capped by the results seen so far. For
// example, "window 3 done" after two result lines reports up to window 2.
void SherpaParakeetEngine::WindowFeed::errorLine(std::string_view line) {
    const auto window = windowDone(line);
    if (!window || *window <= done_ || *window > windows_) return;
    done_ = *window;
    report(std::min(results_, *window));
}

// Only lines starting with '{' count as results, and only up to the window count. A line that
// fails to parse still counts but stores no segments, so its progress report carries none;
// windowLines re-reads it later and throws then.
void SherpaParakeetEngine::WindowFeed::outputLine(std::string_view line) {
    if (!line.starts_with('{') || results_ >= windows_) return;
    const std::int64_t index = results_;
    results_ = index + 1;
    try {
        lines_[index + 1] = segments(line, index);
    } catch (const std::exception&) {
        // The final read reports the error.
    }
    report(std::min(results_, done_));
}

// Reports each window from counted_ + 1 up to upTo, in order, with its stored segments or none. It
// stops at the first window that EngineProgress::make refuses, leaving counted_ past that window.
void SherpaParakeetEngine::WindowFeed::report(std::int64_t upTo) {
    while (counted_ < upTo) {
        ++counted_;
        const auto stored = lines_.find(counted_);
        auto progress = EngineProgress::make(
            counted_, windows_,
            stored == lines_.end() ? std::vector<PrivateBetaTranscriptSegment>{} : stored->second);
        if (!progress) return;
        if (progress_) progress_(*progress);
    }
}

// Replaces the live results with the final parsed ones, then reports up to done_ and then to the
// full count. This way every remaining window is reported once, ending at windows_ of windows_.
void SherpaParakeetEngine::WindowFeed::end(
    const std::vector<std::vector<PrivateBetaTranscriptSegment>>& perWindow) {
    for (std::size_t index = 0; index < perWindow.size(); ++index) {
        lines_[static_cast<std::int64_t>(index) + 1] = perWindow[index];
    }
    report(done_);
    report(windows_);
}

SherpaParakeetEngine::SherpaParakeetEngine(InstalledModelPackage model,
                                           std::shared_ptr<const RuntimeLocating> runtime,
                                           std::shared_ptr<RuntimeProcessRunning> runner,
                                           GpuPolicy gpu)
    : provenance_{model.entry().backendID, std::string(engineRevision),
                  model.entry().modelIdentity.value_or(""), model.entry().identityFile().sha256},
      local_{model,
             std::move(runner),
             gpu.forModel(model.entry()),
             std::move(runtime),
             std::string(runtimeRevision),
             {std::string(program)}} {}

TranscriptionEngineAvailability SherpaParakeetEngine::availability() const {
    return local_.availability();
}

TranscriptionEngineResult SherpaParakeetEngine::transcribe(
    std::span<const std::uint8_t> analysisAudio, std::string_view language,
    const std::shared_ptr<TranscriptionCancellation>& cancellation,
    const EngineProgressCallback& progress) {
    const auto& entry = local_.model.entry();
    // One attempt over every provider: model files are verified in the order tokens, encoder,
    // decoder, joiner, and files[0..3] depend on that order. A missing role throws invalidValue
    // before any program run.
    const auto run = [&](const std::filesystem::path& executable,
                         const std::filesystem::path& workspace, std::int64_t windows, double limit,
                         WindowFeed& feed) {
        std::vector<std::string> files;
        for (const auto role : {ModelCatalog::FileRole::tokens, ModelCatalog::FileRole::encoder,
                                ModelCatalog::FileRole::decoder, ModelCatalog::FileRole::joiner}) {
            const auto* file = entry.file(role);
            if (file == nullptr) throw PrivateBetaOperationError::invalidValue();
            files.push_back(local_.model.verifiedFile(file->name).string());
        }
        const auto answer = SherpaProviderRun::run(
            local_.gpu, SherpaWorkload::transcription, windows,
            [&](const std::string& provider, const SherpaProviderRun::LineSink& providerLine) {
                feed.restart();
                const std::vector<std::string> arguments = {"--tokens=" + files[0],
                                                            "--encoder=" + files[1],
                                                            "--decoder=" + files[2],
                                                            "--joiner=" + files[3],
                                                            "--provider=" + provider,
                                                            "--num-threads=4",
                                                            "--windows=" + std::string(listFile)};
                // Error lines go both to the provider run, which may use them to judge a failed
                // provider, and to the feed for "window N done" progress. Output lines go only to
                // the feed.
                return local_.runner->run(
                    executable, arguments, workspace, cancellation, limit,
                    [&](const std::string& line) {
                        providerLine(line);
                        feed.errorLine(line);
                    },
                    [&](const std::string& line) { feed.outputLine(line); });
            });
        return RunAnswer{answer.outcome, answer.onGpu};
    };
    // The only device reported is whichever provider produced the accepted answer; any earlier
    // failed attempts do not show in the result.
    const auto decoded =
        decodeWindows(analysisAudio, language, local_, program, cancellation, progress, run);
    return {decoded.segments,
            provenance_,
            decoded.onGpu ? TranscriptionEngineDevice::gpu : TranscriptionEngineDevice::cpu,
            local_.gpu.module(),
            {}};
}

SherpaParakeetEngine::Decoded SherpaParakeetEngine::decodeWindows(
    std::span<const std::uint8_t> audio, std::string_view language, const LocalEngineParts& local,
    std::string_view programName, const std::shared_ptr<TranscriptionCancellation>&,
    const EngineProgressCallback& progress, const RunStep& run) {
    // Language and audio checks come before the executable is located and the workspace is made,
    // so refused input touches nothing on disk.
    if (!ModelCatalog::acceptsRecordingLanguage(language)) {
        throw CompanionBackendError::languageNotTranscribed();
    }
    EngineInput::checkAudio(
        std::string_view(reinterpret_cast<const char*>(audio.data()), audio.size()));
    const auto executable = local.runtime->executable(std::string(programName), local.revision);
    const ParakeetWorkspaceRemoval workspace{local.runner->makeWorkspace("transcription")};
    const std::int64_t windows = writeWindows(audio, workspace.folder);
    // Audio too short for one window yields no segments and no progress report at all.
    if (windows < 1) return {};
    // A report of 0 of N windows is sent before the program starts.
    if (const auto first = EngineProgress::make(0, windows, {}); first && progress) {
        progress(*first);
    }
    WindowFeed feed(windows, progress);
    const auto answer = run(executable, workspace.folder, windows, runLimit(audio.size()), feed);
    if (answer.outcome.status != 0) {
        throw ProgramFailed(std::string(programName), answer.outcome.status,
                            answer.outcome.crashed);
    }
    // The final full read of standard output, not the live feed, decides the segments. It throws
    // if the count of result lines differs from the window count or any line is unreadable.
    const auto perWindow = windowLines(answer.outcome.standardOutput, windows);
    feed.end(perWindow);
    Decoded decoded{{}, answer.onGpu};
    // Windows are concatenated in list order; each window's segments already carry times on the
    // whole recording's timeline.
    for (const auto& lines : perWindow) {
        decoded.segments.insert(decoded.segments.end(), lines.begin(), lines.end());
    }
    return decoded;
}

// Window n covers bytes from (n - 1) × windowBytes to n × windowBytes, or to the end of the audio
// when that comes first. Files are named window-0001.wav onward, and the list holds one name per
// line in the same order.
std::int64_t SherpaParakeetEngine::writeWindows(std::span<const std::uint8_t> audio,
                                                const std::filesystem::path& workspace) {
    const auto bytes = static_cast<std::int64_t>(audio.size());
    const std::int64_t windows = windowCount(bytes);
    std::string list;
    for (std::int64_t number = 1; number <= windows; ++number) {
        const auto start = (number - 1) * windowBytes;
        const auto end = std::min(bytes, number * windowBytes);
        const auto wav = pcm16Wav(
            audio.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
        const std::string name = windowName(number);
        writeOwnerOnly(std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()),
                       workspace / name);
        list += name + "\n";
    }
    writeOwnerOnly(list, workspace / std::string(listFile));
    return windows;
}

// Rounds up to whole windows, then drops a final partial window shorter than shortestWindowBytes
// from the count. With windowBytes 100 and shortestWindowBytes 10, 205 bytes give 3 and then 2,
// while 0 bytes give 0.
std::int64_t SherpaParakeetEngine::windowCount(std::int64_t audioBytes) {
    std::int64_t windows = (audioBytes + windowBytes - 1) / windowBytes;
    if (audioBytes > 0 && audioBytes - (windows - 1) * windowBytes < shortestWindowBytes) --windows;
    return windows;
}

std::string SherpaParakeetEngine::windowName(std::int64_t number) {
    char name[32];
    // Window numbers are zero-padded to four digits, for example window-0012.wav; larger numbers
    // simply print more digits.
    std::snprintf(name, sizeof name, "window-%04lld.wav", static_cast<long long>(number));
    return name;
}

// Accepts exactly three words separated by one or more spaces: "window", a signed decimal and
// "done". A fourth word, or any other text, gives nullopt.
std::optional<std::int64_t> SherpaParakeetEngine::windowDone(std::string_view line) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto space = line.find(' ', at);
        const auto end = space == std::string_view::npos ? line.size() : space;
        if (end > at) {
            if (parts.size() == 3) return std::nullopt;
            parts.push_back(line.substr(at, end - at));
        }
        at = end + 1;
    }
    if (parts.size() != 3 || parts[0] != "window" || parts[2] != "done") return std::nullopt;
    return signedDecimal(parts[1]);
}

// Lines not starting with '{', including empty ones, are skipped, so other text the program prints
// does not count. For example, 3 windows with 2 JSON lines throws resultCount(3, 2).
std::vector<std::string> SherpaParakeetEngine::resultLines(std::string_view standardOutput,
                                                           std::int64_t windows) {
    const std::string text = utf8::repaired(standardOutput);
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at && text[at] == '{') lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    const auto found = static_cast<std::int64_t>(lines.size());
    if (found != windows) throw ParakeetOutputUnreadable::resultCount(windows, found);
    return lines;
}

// A line that is not JSON at all fails as JSON data corruption. A JSON value without the three
// arrays, or holding a wrong element type, fails as resultFields.
SherpaParakeetEngine::ParsedLine SherpaParakeetEngine::parse(std::string_view line) {
    const auto value = JsonReader::plain(line, resultLineDepth);
    if (!value) throw JsonDecodingError::dataCorrupted("", "the result line is not JSON");
    if (!value->is_object()) throw ParakeetOutputUnreadable::resultFields();
    const auto tokens = value->find("tokens");
    const auto starts = value->find("timestamps");
    const auto durations = value->find("durations");
    if (tokens == value->end() || starts == value->end() || durations == value->end() ||
        !tokens->is_array() || !starts->is_array() || !durations->is_array()) {
        throw ParakeetOutputUnreadable::resultFields();
    }
    ParsedLine parsed;
    for (const auto& token : *tokens) {
        if (!token.is_string()) throw ParakeetOutputUnreadable::resultFields();
        parsed.tokens.push_back(token.get<std::string>());
    }
    parsed.starts = numbersOf(*starts);
    parsed.durations = numbersOf(*durations);
    return parsed;
}

std::vector<std::vector<PrivateBetaTranscriptSegment>> SherpaParakeetEngine::windowLines(
    std::string_view standardOutput, std::int64_t windows) {
    const auto lines = resultLines(standardOutput, windows);
    std::vector<std::vector<PrivateBetaTranscriptSegment>> perWindow;
    perWindow.reserve(lines.size());
    for (std::size_t index = 0; index < lines.size(); ++index) {
        perWindow.push_back(segments(lines[index], static_cast<std::int64_t>(index)));
    }
    return perWindow;
}

// window is the zero-based window index. Window 2, for example, shifts every token time by 2 ×
// windowMilliseconds, placing it in the whole recording.
std::vector<PrivateBetaTranscriptSegment> SherpaParakeetEngine::segments(
    std::string_view resultLine, std::int64_t window) {
    const auto parsed = parse(resultLine);
    std::vector<PrivateBetaTranscriptSegment> segments;
    for (const auto& timed : TokenTimingSegmenter::segments(
             parsed.tokens, parsed.starts, parsed.durations, window * windowMilliseconds)) {
        segments.emplace_back(timed.startMilliseconds, timed.endMilliseconds, timed.text,
                              timed.wordStartsMilliseconds);
    }
    return segments;
}

// Gives one second of limit per whole 64,000 bytes of audio, but never less than the shared run
// limit. For example, 192,000,000 bytes give 3000 seconds whenever that exceeds the shared limit.
double SherpaParakeetEngine::runLimit(std::size_t audioBytes) {
    return std::max(static_cast<double>(audioBytes / 64'000), RuntimeRunLimits::runLimit);
}

}  // namespace kavri
