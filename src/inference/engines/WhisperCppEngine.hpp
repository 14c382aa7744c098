#pragma once
// The local transcription engine over whisper.cpp's program "whisper-cli": one call cuts the
// recording into speech pieces, writes each as a WAV file into a private workspace, runs the
// program once for all pieces (GPU first when the policy allows, then the CPU) and turns the
// per-piece JSON results into timed lines on the recording's time line, joining lines a piece
// border cut. While the program runs, its standard-error lines drive progress reports that
// carry the lines of every piece already saved.
//
// Immutable after construction; several calls may run at once, each with its own workspace.
// transcribe blocks its caller; progress is called on the calling thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/models/TranscriptionEngine.hpp"
#include "inference/engines/WhisperCppResults.hpp"
#include "inference/runtime/LocalEngineHost.hpp"

namespace kavri {

class WhisperCppEngine final : public TranscriptionEngine, public WhisperCppResults {
  public:
    static constexpr std::string_view executableName = "whisper-cli";
    // The whisper.cpp release that scripts/install-engines builds and installations carry, as
    // their program manifest names it (whisper-cli --version): the revision the program must
    // have and the transcripts' provenance.
    static constexpr std::string_view engineRevision = "v1.9.1";
    // The free GPU memory a GPU run needs.
    static constexpr std::uint64_t requiredWorkingSet = 3'900'000'000ULL;
    // The threads whisper-cli is told to use.
    static constexpr std::string_view threads = "4";

    // model: a package whose entry lists the model file first. Cannot fail.
    WhisperCppEngine(InstalledModelPackage model, std::shared_ptr<const RuntimeLocating> runtime,
                     std::shared_ptr<RuntimeProcessRunning> runner, GpuPolicy gpu);

    TranscriptProvenance provenance() const override { return provenance_; }
    TranscriptionEngineAvailability availability() const override;
    // Throws, in this order: CompanionBackendError languageNotTranscribed; the audio check's
    // PrivateBetaOperationError; the locator's error; the model package's error;
    // CompanionBackendError unknownTranscriptionBackend for an entry without alignment heads
    // (logged); a piece file's write error; the runner's errors and ProgramFailed; a result's
    // error (WhisperCppResults); a refused language run or segment. The workspace is removed on
    // every path.
    TranscriptionEngineResult transcribe(
        std::span<const std::uint8_t> analysisAudio, std::string_view language,
        const std::shared_ptr<TranscriptionCancellation>& cancellation,
        const EngineProgressCallback& progress) override;

    // With no style prompt "--max-context" "0"; with one "--prompt" P "--max-context" "224".
    static std::vector<std::string> context(const std::optional<std::string>& stylePrompt);
    // The piece percentage of a "whisper_print_progress_callback: progress = N%" line: N read as
    // a signed decimal whole number, at most 100; none for any other line or a negative or
    // unreadable number.
    static std::optional<std::int64_t> progress(std::string_view errorLine);
    // The run limit in seconds for audio of this many bytes: half its length, at least 1800.
    static double runLimit(std::size_t audioBytes);

    const LocalEngineParts& local() const noexcept { return local_; }

  private:
    TranscriptProvenance provenance_;
    LocalEngineParts local_;
};

}  // namespace kavri
