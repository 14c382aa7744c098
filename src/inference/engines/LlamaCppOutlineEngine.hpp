#pragma once
// The local notes engine over llama.cpp's programs "llama-completion" (answers one chat
// question) and "llama-tokenize" (counts tokens with the model's own tokenizer). The shared notes
// process builds the questions; this engine answers each with one completion run (GPU first when
// the policy allows the run's memory need, then the CPU), counts tokens with the tokenizer and
// tells the process how many transcript tokens still fit into the model's context. The written
// notes are marked with where the runs went.
//
// Immutable after construction; several calls may run at once, each with its own workspace.
// generate blocks its caller; progress is called on the calling thread. The static helpers are
// pure and may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/models/OutlineGenerationEngine.hpp"
#include "inference/runtime/LocalEngineHost.hpp"
#include "platform/json/Json.hpp"
#include "rules/transcript/TranscriptionEngineDevice.hpp"

namespace kavri {

class LlamaCppOutlineEngine final : public OutlineGenerationEngine {
  public:
    static constexpr std::string_view executableName = "llama-completion";
    static constexpr std::string_view tokenizerName = "llama-tokenize";
    // The llama.cpp commit that scripts/install-engines builds and installations carry, as their
    // program manifest names it (the commit --version reports): the revision both programs must
    // have and the notes' provenance.
    static constexpr std::string_view engineRevision = "80fb11a";
    static constexpr std::int64_t maximumContextTokens = 32'768;
    // Set aside for the chat template that wraps the system text and the prompt.
    static constexpr std::int64_t templateTokens = 512;
    static constexpr std::int64_t contextStep = 1'024;
    static constexpr std::int64_t bytesPerContextToken = 78'336;
    static constexpr std::int64_t runOverheadBytes = 536'870'912;  // 512 MiB

    // model: a package whose entry lists the model file first (the catalog guarantees one).
    // Cannot fail otherwise; the GPU policy is used as given.
    LlamaCppOutlineEngine(InstalledModelPackage model,
                          std::shared_ptr<const RuntimeLocating> runtime,
                          std::shared_ptr<RuntimeProcessRunning> runner, GpuPolicy gpu);

    OutlineProvenance provenance() const override { return provenance_; }
    // Both programs located, then the package's state.
    TranscriptionEngineAvailability availability() const override;
    // Writes notes through the shared notes process. Throws, in this order: the locator's error;
    // the model package's error (no workspace made then); KavriRulesError for refused settings;
    // PrivateBetaOperationError::invalidValue for a file that cannot be written or tokenizer
    // output that does not match its texts; CancellationError when the job is cancelled before
    // a count or a question; the runner's errors; ProgramFailed "the notes tokenizer" or "notes";
    // the notes process's refusals. The workspace is removed on every path.
    GeneratedOutline generate(const std::vector<OutlineLine>& lines, const OutlineRun& run,
                              const std::optional<std::string>& language,
                              const std::shared_ptr<TranscriptionCancellation>& cancellation,
                              const EngineProgressCallback& progress) override;

    // One token count per text, in order, from one tokenizer run in the workspace over the
    // texts joined with nothing between them ("measure.txt", removed when the count ends).
    // Throws PrivateBetaOperationError::invalidValue (file not written, output that does not
    // match the texts), CancellationError (cancelled before the run), the runner's errors and
    // ProgramFailed "the notes tokenizer". Blocks the calling thread.
    std::vector<std::int64_t> measure(
        const std::vector<std::string>& texts, const std::filesystem::path& tokenizer,
        const std::filesystem::path& model, const std::filesystem::path& workspace,
        const std::shared_ptr<TranscriptionCancellation>& cancellation) const;

    const LocalEngineParts& local() const noexcept { return local_; }

    // The context of a completion run: input + answer allowance + the template's share, raised
    // to the next multiple of 1,024 and at most 32,768. Takes counts ≥ 0.
    static std::int64_t contextTokens(std::int64_t inputTokens, std::int64_t maxTokens);
    // The memory a completion run with that context needs, in bytes.
    static std::int64_t memoryNeed(std::int64_t modelBytes, std::int64_t contextTokens);
    // The transcript tokens that still fit: 32,256 less the larger answer allowance (the run's,
    // the long-recording stage's when present, at least 0) less the fixed texts' tokens. May be
    // zero or negative; the notes process decides what that means.
    static std::int64_t transcriptLimit(std::int64_t fixedTokens, std::int64_t runMaxTokens,
                                        std::optional<std::int64_t> longRecordingMaxTokens);

    // The completion program's options for the sampling settings: "--temp", "--top-p",
    // "--top-k", "--min-p", "--presence-penalty", "--repeat-penalty" for the keys that hold a
    // number (a whole value in decimal, else the shortest text of the double with ".0" after a
    // whole value; a boolean counts as 1.0 or 0.0), then "--reverse-prompt" for each text of a
    // "stop" list of texts. Other keys and values are skipped.
    static std::vector<std::string> samplingArguments(const Json& settings);

    // One token count per text, read from the tokenizer's output: token lines (spaces, the id,
    // " -> '", the token's bytes as they are, "'" and a line feed), then "Total number of
    // tokens: " and the count. A token counts for the text that holds its first byte. Throws
    // PrivateBetaOperationError::invalidValue unless the tokens' bytes are exactly the texts'
    // bytes one after another and the total equals the token lines. One pass over the output.
    static std::vector<std::int64_t> tokenCounts(std::string_view output,
                                                 const std::vector<std::string>& texts);

    // Where a call's completion runs went (true for a GPU run): all on the GPU gives gpu, all
    // on the CPU cpu, anything else (a mix, or no run) gpuThenCpu.
    static TranscriptionEngineDevice device(const std::set<bool>& runSides);

    // Writes the text into the file, owner-only. Throws PrivateBetaOperationError::invalidValue
    // when it cannot.
    static void write(std::string_view text, const std::filesystem::path& file);

  private:
    class Call;

    OutlineProvenance provenance_;
    LocalEngineParts local_;
};

}  // namespace kavri
