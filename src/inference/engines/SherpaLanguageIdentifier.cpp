/*
 * Identifies the spoken language of a 16-bit PCM recording by running an external program over
 * short ranges of it and voting on the answers. LanguageSample::identify picks the ranges and
 * counts the votes. For each range, hearOne wraps the bytes as a WAV file, overwrites the one
 * window.wav in a per-call workspace, and runs the program through SherpaProviderRun, which
 * chooses the execution provider from the GPU policy. parse turns each run's standard output into
 * one lower-case code. The device used is tracked across the ranges only for the closing log
 * lines.
 */
#include "inference/engines/SherpaLanguageIdentifier.hpp"

#include <filesystem>
#include <system_error>

#include "backend/host/FileSecurity.hpp"
#include "backend/models/ModelCatalog.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/TranscriptionCancellation.hpp"
#include "inference/runtime/SherpaProviderRun.hpp"
#include "logging/KavriLog.hpp"
#include "platform/text/EngineOutputLines.hpp"
#include "platform/text/Utf8.hpp"
#include "rules/language/LanguageSample.hpp"
#include "rules/transcript/Pcm16Wav.hpp"

namespace kavri {

namespace {

// Its destructor removes the whole workspace folder and ignores any error, so every exit from
// identify cleans up, including exceptions thrown while a range is heard.
struct LanguageWorkspaceRemoval {
    std::filesystem::path folder;
    ~LanguageWorkspaceRemoval() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

// Joins the codes with single spaces and no leading or trailing space, so {"en", "de"} gives "en
// de" and an empty list gives "".
std::string joined(const std::vector<std::string>& codes) {
    std::string text;
    for (const auto& code : codes) text += (text.empty() ? "" : " ") + code;
    return text;
}

}  // namespace

SherpaLanguageIdentifier::SherpaLanguageIdentifier(InstalledModelPackage model,
                                                   std::shared_ptr<const RuntimeLocating> runtime,
                                                   std::shared_ptr<RuntimeProcessRunning> runner,
                                                   GpuPolicy gpu)
    : local_{model,
             std::move(runner),
             gpu.forModel(model.entry()),
             std::move(runtime),
             std::string(runtimeRevision),
             {std::string(executableName)}} {}

TranscriptionEngineAvailability SherpaLanguageIdentifier::availability() const {
    return local_.availability();
}

std::string SherpaLanguageIdentifier::identity() const {
    return local_.model.entry().identityFile().sha256;
}

// When both flags are false, for example because no range ran, the word is still "cpu".
std::string_view SherpaLanguageIdentifier::deviceWord(bool anyOnGpu, bool anyOnCpu) {
    if (anyOnGpu && !anyOnCpu) return "gpu";
    return anyOnGpu ? "gpu+cpu" : "cpu";
}

std::optional<std::string> SherpaLanguageIdentifier::identify(
    std::span<const std::uint8_t> analysisAudio, const std::vector<std::string>& declared,
    const std::shared_ptr<TranscriptionCancellation>& cancellation) {
    // Samples are 16-bit, so an odd byte count cannot hold whole samples; it is refused like empty
    // audio, before any file is located or any workspace is made.
    if (analysisAudio.empty() || analysisAudio.size() % 2 != 0) {
        throw PrivateBetaOperationError::invalidValue();
    }
    const auto& entry = local_.model.entry();
    const auto* encoder = entry.file(ModelCatalog::FileRole::encoder);
    const auto* decoder = entry.file(ModelCatalog::FileRole::decoder);
    if (encoder == nullptr || decoder == nullptr) throw PrivateBetaOperationError::invalidValue();
    // The executable and both model files are resolved before the workspace exists, so a failure
    // here leaves nothing on disk to remove.
    const auto executable =
        local_.runtime->executable(std::string(executableName), local_.revision);
    const auto encoderFile = local_.model.verifiedFile(encoder->name);
    const auto decoderFile = local_.model.verifiedFile(decoder->name);
    // Made only after every earlier check has passed; from here on, the removal object's
    // destructor deletes the folder on every path.
    const LanguageWorkspaceRemoval workspace{local_.runner->makeWorkspace("language")};
    const auto window = workspace.folder / "window.wav";
    bool anyOnGpu = false;
    bool anyOnCpu = false;

    // Hears one range: it checks for cancellation before the range, writes it atomically over the
    // same window.wav, and runs the program on it. The program's non-zero status becomes
    // ProgramFailed. The device that answered is recorded, and the parsed code is returned.
    const auto hearOne = [&](const IndexRange& range) {
        if (cancellation->isCancelled()) throw PrivateBetaOperationError::invalidValue();
        const auto wav = pcm16Wav(analysisAudio.subspan(static_cast<std::size_t>(range.start),
                                                        static_cast<std::size_t>(range.length())));
        FileSecurity::write(std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()),
                            window, FileSecurity::WriteOption::atomic);
        // The workload size is 1 because each run hears a single window. The line sink passes the
        // runner's line callback on to SherpaProviderRun.
        const auto answer = SherpaProviderRun::run(
            local_.gpu, SherpaWorkload::languageIdentification, 1,
            [&](const std::string& provider, const SherpaProviderRun::LineSink& providerLine) {
                const std::vector<std::string> arguments = {
                    "--whisper-encoder=" + encoderFile.string(),
                    "--whisper-decoder=" + decoderFile.string(), "--num-threads=4",
                    "--provider=" + provider, window.string()};
                return local_.runner->run(executable, arguments, workspace.folder, cancellation,
                                          RuntimeRunLimits::runLimit,
                                          [&](const std::string& line) { providerLine(line); });
            });
        if (answer.outcome.status != 0) {
            throw ProgramFailed(std::string(programLabel), answer.outcome.status,
                                answer.outcome.crashed);
        }
        (answer.onGpu ? anyOnGpu : anyOnCpu) = true;
        return parse(answer.outcome.standardOutput);
    };
    // The sampler gets a callback that hears every requested range in order and returns one
    // optional code per range. A throw from any range ends the whole identification.
    const auto reading = LanguageSample::identify(analysisAudio, declared,
                                                  [&](const std::vector<IndexRange>& ranges) {
                                                      std::vector<std::optional<std::string>> codes;
                                                      for (const auto& range : ranges)
                                                          codes.emplace_back(hearOne(range));
                                                      return codes;
                                                  });
    KavriLog::debug("inference", "language identified from " +
                                     std::to_string(reading.codes.size()) + " windows on " +
                                     std::string(deviceWord(anyOnGpu, anyOnCpu)));
    KavriLog::info("inference", "language identification: windows heard " + joined(reading.codes) +
                                    ", the vote is " + reading.language.value_or("none"));
    return reading.language;
}

// Invalid UTF-8 is repaired before the output is split. After that only one line may remain, and
// every byte in it must be an ASCII lower-case letter. This means "EN", "e1" or any line holding a
// non-ASCII byte is refused rather than lower-cased or trimmed further.
std::string SherpaLanguageIdentifier::parse(std::string_view standardOutput) {
    const std::string text = utf8::repaired(standardOutput);
    const auto lines = unicode::engineOutputLines(text);
    if (lines.size() != 1) throw PrivateBetaOperationError::invalidValue();
    const auto code = lines.front();
    if (code.size() < 2 || code.size() > 3) throw PrivateBetaOperationError::invalidValue();
    for (const char letter : code) {
        if (letter < 'a' || letter > 'z') throw PrivateBetaOperationError::invalidValue();
    }
    return std::string(code);
}

}  // namespace kavri
