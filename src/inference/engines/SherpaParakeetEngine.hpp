#pragma once
// The local transcription engine over the parakeet transducer program "kavri-parakeet" (a
// sherpa-onnx build): one call cuts the recording into 60-second windows, writes them and a
// list file into a private workspace, runs the program once for all windows on the execution
// provider the GPU policy allows (the CPU when that run fails), and turns each window's result
// line of sub-word tokens into timed lines on the recording's time line. Progress is reported
// window by window while the program runs. The window routine (decodeWindows and its parts) is
// shared with the MLX engine.
//
// Immutable after construction; several calls may run at once, each with its own workspace and
// feed. transcribe blocks its caller; progress and the line handlers run on the calling thread.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backend/models/TranscriptionEngine.hpp"
#include "inference/runtime/LocalEngineHost.hpp"
#include "platform/errors/KavriError.hpp"

namespace kavri {

// Result lines that cannot be read; the description is the message.
class ParakeetOutputUnreadable : public KavriError {
  public:
    enum class Case { resultCount, resultFields };

    // "kavri-parakeet printed " + found + " result lines for " + expected + " windows".
    static ParakeetOutputUnreadable resultCount(std::int64_t expected, std::int64_t found);
    // "a kavri-parakeet result line lacks its tokens, timestamps or durations".
    static ParakeetOutputUnreadable resultFields();

    Case kind() const noexcept { return kind_; }
    std::int64_t expected() const noexcept { return expected_; }
    std::int64_t found() const noexcept { return found_; }
    bool operator==(const ParakeetOutputUnreadable& other) const noexcept {
        return kind_ == other.kind_ && expected_ == other.expected_ && found_ == other.found_;
    }

  private:
    ParakeetOutputUnreadable(Case kind, std::int64_t expected, std::int64_t found,
                             std::string description);
    Case kind_;
    std::int64_t expected_;
    std::int64_t found_;
};

class SherpaParakeetEngine final : public TranscriptionEngine {
  public:
    static constexpr std::string_view program = "kavri-parakeet";
    static constexpr std::string_view runtimeRevision = "v1.13.8";
    static constexpr std::string_view engineRevision = "sherpa-onnx-v1.13.8";
    static constexpr std::int64_t windowSamples = 960'000;
    static constexpr std::int64_t shortestWindowSamples = 80;
    static constexpr std::string_view listFile = "windows.txt";

    // The progress of one transcription: windows are reported once each, in order, and never
    // again when the run starts over on the CPU. Used on the transcribing thread only.
    class WindowFeed {
      public:
        WindowFeed(std::int64_t windows, EngineProgressCallback progress);

        std::int64_t windows() const noexcept { return windows_; }
        std::int64_t counted() const noexcept { return counted_; }
        std::int64_t done() const noexcept { return done_; }
        std::int64_t results() const noexcept { return results_; }

        // A new attempt: done, results and the stored lines start over; counted does not.
        void restart();
        // A standard-error line: a window declared done past the last one (and not past the
        // window count) reports up to the smaller of the results and that window.
        void errorLine(std::string_view line);
        // A standard-output line: a result line ("{" first) while results are below the window
        // count stores its window's lines (nothing when it cannot be read) and reports up to
        // the smaller of the results and done.
        void outputLine(std::string_view line);
        // Reports each window after counted up to end, with its stored lines, until a report
        // cannot be made.
        void report(std::int64_t upTo);
        // The final lines of every window replace the stored ones; every window not yet
        // reported is reported, in order.
        void end(const std::vector<std::vector<PrivateBetaTranscriptSegment>>& perWindow);

      private:
        std::int64_t windows_;
        EngineProgressCallback progress_;
        std::int64_t counted_ = 0;
        std::int64_t done_ = 0;
        std::int64_t results_ = 0;
        std::map<std::int64_t, std::vector<PrivateBetaTranscriptSegment>> lines_;
    };

    struct RunAnswer {
        RuntimeProcessOutcome outcome;
        bool onGpu = false;
    };
    // (program location, workspace, window count, time limit in seconds, feed) to the run's
    // answer; may throw.
    using RunStep = std::function<RunAnswer(const std::filesystem::path& executable,
                                            const std::filesystem::path& workspace,
                                            std::int64_t windows, double limit, WindowFeed& feed)>;
    struct Decoded {
        std::vector<PrivateBetaTranscriptSegment> segments;
        bool onGpu = false;
    };
    struct ParsedLine {
        std::vector<std::string> tokens;
        std::vector<double> starts;
        std::vector<double> durations;
        bool operator==(const ParsedLine&) const = default;
    };

    // The package's entry holds files of the roles tokens, encoder, decoder and joiner and a
    // model identity. A model without a GPU provider keeps the policy on the CPU.
    SherpaParakeetEngine(InstalledModelPackage model,
                         std::shared_ptr<const RuntimeLocating> runtime,
                         std::shared_ptr<RuntimeProcessRunning> runner, GpuPolicy gpu);

    TranscriptProvenance provenance() const override { return provenance_; }
    TranscriptionEngineAvailability availability() const override;
    // Throws what decodeWindows throws.
    TranscriptionEngineResult transcribe(
        std::span<const std::uint8_t> analysisAudio, std::string_view language,
        const std::shared_ptr<TranscriptionCancellation>& cancellation,
        const EngineProgressCallback& progress) override;

    const LocalEngineParts& local() const noexcept { return local_; }

    // The window routine. Throws, in this order: CompanionBackendError languageNotTranscribed;
    // the audio check's PrivateBetaOperationError; the locator's error; the workspace's, a
    // window file's or the list file's error; what the run step throws; ProgramFailed (the
    // program name) for a non-zero status; what windowLines throws. The workspace is removed
    // on every path.
    static Decoded decodeWindows(std::span<const std::uint8_t> audio, std::string_view language,
                                 const LocalEngineParts& local, std::string_view program,
                                 const std::shared_ptr<TranscriptionCancellation>& cancellation,
                                 const EngineProgressCallback& progress, const RunStep& run);
    // The number of windows of audio of this many bytes: 60-second windows, a last one under 80
    // samples dropped.
    static std::int64_t windowCount(std::int64_t audioBytes);
    // "window-%04d.wav" of the 1-based window number.
    static std::string windowName(std::int64_t number);
    // Writes the window files and the list file; answers the window count. Throws a write
    // error.
    static std::int64_t writeWindows(std::span<const std::uint8_t> audio,
                                     const std::filesystem::path& workspace);
    // The window a "window N done" line declares done; none for any other line.
    static std::optional<std::int64_t> windowDone(std::string_view line);
    // The result lines of standard output; throws ParakeetOutputUnreadable resultCount when
    // their count is not the window count.
    static std::vector<std::string> resultLines(std::string_view standardOutput,
                                                std::int64_t windows);
    // Throws JsonDecodingError for text that is not JSON, ParakeetOutputUnreadable
    // resultFields for a missing or mistyped key.
    static ParsedLine parse(std::string_view line);
    // One list of segments per window; throws what resultLines, parse, the token segmenter and
    // the transcript segment throw.
    static std::vector<std::vector<PrivateBetaTranscriptSegment>> windowLines(
        std::string_view standardOutput, std::int64_t windows);
    static std::vector<PrivateBetaTranscriptSegment> segments(std::string_view resultLine,
                                                              std::int64_t window);
    // The run limit: the larger of bytes / 64,000 and 1,800 seconds.
    static double runLimit(std::size_t audioBytes);

  private:
    TranscriptProvenance provenance_;
    LocalEngineParts local_;
};

}  // namespace kavri
