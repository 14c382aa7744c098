/*
 * Runs llama.cpp's completion and tokenizer programs as child processes to answer the notes
 * process's questions and to count tokens. generate locates both programs and the verified model
 * file, makes a workspace removed at the end, and hands a Call to OutlineOrchestration. For each
 * question, the Call writes files into the workspace, sizes the context from a tokenizer count and
 * places a completion run through runOnGpuThenCpu. It then counts the answer to see whether it
 * reached its allowance. tokenCounts checks the tokenizer's printed tokens byte for byte against
 * the joined texts, using a 64-byte scan for line ends (SSE2 where available) to keep to one pass.
 */
#include "inference/engines/LlamaCppOutlineEngine.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <utility>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "platform/errors/CancellationError.hpp"
#include "platform/json/JsonTreeBuilder.hpp"
#include "platform/system/AtomicFileWriter.hpp"
#include "platform/text/DecimalText.hpp"
#include "platform/text/Utf8.hpp"
#include "rules/notes/NotesSettings.hpp"
#include "rules/notes/OutlineOrchestration.hpp"
#include "rules/notes/OutlineRun.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kavri {

namespace {

// The tokenizer's closing line, and the separator between a token's id and its bytes; the arrow's
// apostrophe opens the bytes.
constexpr std::string_view totalLine = "Total number of tokens: ";
constexpr std::string_view headArrow = " -> '";

// Options are emitted in this array's order, whatever order the settings hold the keys in.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> numberOptions = {{
    {"temperature", "--temp"},
    {"top_p", "--top-p"},
    {"top_k", "--top-k"},
    {"min_p", "--min-p"},
    {"presence_penalty", "--presence-penalty"},
    {"repeat_penalty", "--repeat-penalty"},
}};

// Every mismatch between the tokenizer's output and the expected texts ends here, with the same
// error that an unwritable file gives.
[[noreturn]] void refuse() {
    throw PrivateBetaOperationError::invalidValue();
}

bool isDigit(char byte) {
    return byte >= '0' && byte <= '9';
}

// The position after a token head ("   12 -> '") at pos, or none.
std::optional<std::size_t> afterHead(std::string_view output, std::size_t pos) {
    while (pos < output.size() && output[pos] == ' ') ++pos;
    const std::size_t digits = pos;
    while (pos < output.size() && isDigit(output[pos])) ++pos;
    // At least one digit and room for the whole arrow are required; for "   12 -> 'ab" the result
    // is the position of a.
    if (pos == digits || output.size() - pos < headArrow.size()) return std::nullopt;
    for (const char byte : headArrow) {
        if (output[pos++] != byte) return std::nullopt;
    }
    return pos;
}

bool isTotalAt(std::string_view output, std::size_t pos) {
    return output.substr(pos, totalLine.size()) == totalLine;
}

// What a line starting at pos is: a token line (start = where its text begins) or the total line
// (start = where its number begins); none for anything else.
struct TokenizerLine {
    bool total;
    std::size_t start;
};
std::optional<TokenizerLine> lineAt(std::string_view output, std::size_t pos) {
    // Token lines start with a space or digit, so checking the first byte skips the substring
    // compare on nearly every line.
    if (pos < output.size() && output[pos] == totalLine.front() && isTotalAt(output, pos)) {
        return TokenizerLine{true, pos + totalLine.size()};
    }
    if (const auto start = afterHead(output, pos)) return TokenizerLine{false, *start};
    return std::nullopt;
}

// The ends of token lines ("'\n") in the tokenizer's output, in order. They are found a block of
// 64 bytes at a time, apart from the reading of the lines, so that finding the next one waits
// on no line's head: the output's many short lines are read one after another without each
// waiting for the one before.
class TokenLineEnds {
  public:
    static constexpr std::size_t none = std::string_view::npos;

    explicit TokenLineEnds(std::string_view output) : output_(output) { load(0); }

    // The position of the next apostrophe followed by a line feed; none after the last.
    std::size_t next() {
        // Empty blocks are skipped; once the current block reaches the output's end, load has
        // already covered all of it, so there is nothing further.
        while (bits_ == 0) {
            if (output_.size() - base_ <= block) return none;
            load(base_ + block);
        }
        // countr_zero picks the earliest remaining end, and clearing that bit leaves the rest for
        // later calls: bits 0b1010 at base 64 yield 65, then 67.
        const std::size_t at = base_ + static_cast<std::size_t>(std::countr_zero(bits_));
        bits_ &= bits_ - 1;
        return at;
    }

  private:
    static constexpr std::size_t block = 64;

    // The ends that start in the block at base (bit i for base + i).
    void load(std::size_t base) {
        base_ = base;
        bits_ = 0;
        const char* from = output_.data() + base;
#if defined(__SSE2__)
        // The SIMD path reads up to base + 64 (the line-feed mask reads one byte further), so it
        // needs more than 64 bytes left. The last block goes byte by byte and stops before the
        // final byte, which has no successor to be a line feed.
        if (output_.size() - base > block) {
            // The line feeds read one byte on, so that bit i of both masks speaks of byte i.
            bits_ = mask64(from, '\'') & mask64(from + 1, '\n');
            return;
        }
#endif
        for (std::size_t i = 0; base + i + 1 < output_.size() && i < block; ++i) {
            if (from[i] == '\'' && from[i + 1] == '\n') bits_ |= std::uint64_t{1} << i;
        }
    }

#if defined(__SSE2__)
    // Bit i set where from[i] is byte, for 64 bytes.
    static std::uint64_t mask64(const char* from, char byte) {
        const __m128i wanted = _mm_set1_epi8(byte);
        std::uint64_t bits = 0;
        // Each 16-byte load's movemask gives 16 bits, shifted into place by 16·part.
        for (std::size_t part = 0; part < 4; ++part) {
            const __m128i bytes =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16 * part));
            const auto found =
                static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, wanted)));
            bits |= std::uint64_t{found} << (16 * part);
        }
        return bits;
    }
#endif

    std::string_view output_;
    std::size_t base_ = 0;
    std::uint64_t bits_ = 0;
};

// lineAt, with a token head read from the sixteen bytes at pos at once (no branch on the lengths
// of its spaces and digits, which change from line to line) where they hold it whole.
std::optional<TokenizerLine> lineAtQuickly(std::string_view output, std::size_t pos) {
#if defined(__SSE2__)
    // Only a full 16-byte window that cannot be the total line takes this path; anything else goes
    // to lineAt.
    if (output.size() - pos >= 16 && output[pos] != totalLine.front()) {
        const __m128i bytes =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(output.data() + pos));
        // Subtracting '0' maps digits to 0..9; the unsigned min with 9 equals the byte only for
        // those. '7' gives 7 (kept), 'a' gives 49 (becomes 9) and ' ' wraps to 240 (becomes 9).
        const __m128i offsets = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
        const auto digits = static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(offsets, _mm_set1_epi8(9)), offsets)));
        const auto spaces = static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' '))));
        // Bits from 16 up are set in the complements, so both counts stop at the sixteenth byte.
        const auto firstDigit = static_cast<std::size_t>(std::countr_zero(~spaces));
        const std::size_t arrow =
            firstDigit + static_cast<std::size_t>(std::countr_one(digits >> firstDigit));
        // When the arrow would run past the sixteenth byte, lineAt reads the head byte by byte
        // instead.
        if (arrow + headArrow.size() <= 16) {
            if (arrow == firstDigit ||
                std::memcmp(output.data() + pos + arrow, headArrow.data(), headArrow.size()) != 0)
                return std::nullopt;
            return TokenizerLine{false, pos + arrow + headArrow.size()};
        }
    }
#endif
    return lineAt(output, pos);
}

// Whether the length bytes of first at from equal those of second at at (both there); short
// runs with room after them are compared sixteen bytes at once, without a call.
bool sameBytes(std::string_view first, std::size_t from, std::string_view second, std::size_t at,
               std::size_t length) {
#if defined(__SSE2__)
    if (length <= 16 && first.size() - from >= 16 && second.size() - at >= 16) {
        const auto equal = static_cast<std::uint32_t>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first.data() + from)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(second.data() + at)))));
        // Only the low length bits of the mask count: for length 3, the mask 0b111 checks bytes 0
        // to 2 and ignores the other 13 bytes loaded.
        return (~equal & ((std::uint32_t{1} << length) - 1)) == 0;
    }
#endif
    // An empty run is equal without reading either string.
    return length == 0 || std::memcmp(first.data() + from, second.data() + at, length) == 0;
}

bool isSpaceOrLineEnd(char byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r' || byte == '\v' ||
           byte == '\f';
}

// The decimal integer the text holds once white space and line ends around it are trimmed.
std::optional<std::int64_t> trimmedInteger(std::string_view text) {
    while (!text.empty() && isSpaceOrLineEnd(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpaceOrLineEnd(text.back())) text.remove_suffix(1);
    // from_chars takes a leading minus but not a plus, so the plus is dropped here. " 42\n" gives
    // 42, while "4 2" fails because parsing stops before the space.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Removes a file or a folder with everything in it when the scope ends; a failure is ignored.
struct RemovedAtEnd {
    // Copying is deleted so only one object removes the path; remove_all with an error_code
    // reports failure without throwing, so the destructor cannot throw while unwinding.
    std::filesystem::path path;
    explicit RemovedAtEnd(std::filesystem::path removed) : path(std::move(removed)) {}
    RemovedAtEnd(const RemovedAtEnd&) = delete;
    RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
    ~RemovedAtEnd() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

std::int64_t sum(const std::vector<std::int64_t>& counts) {
    std::int64_t total = 0;
    for (const auto count : counts) total += count;
    return total;
}

// Cancellation is seen only where this is called: before each tokenizer run and before each
// question.
void stopWhenCancelled(const std::shared_ptr<TranscriptionCancellation>& cancellation) {
    if (cancellation->isCancelled()) throw CancellationError();
}

}  // namespace

// One generate call: its programs, model file, workspace, template file and the sides its
// completion runs went to. Lives on the calling thread for the length of the call.
class LlamaCppOutlineEngine::Call {
  public:
    Call(const LlamaCppOutlineEngine& engine, std::filesystem::path completion,
         std::filesystem::path tokenizer, std::filesystem::path modelFile,
         std::filesystem::path workspace, std::shared_ptr<TranscriptionCancellation> cancellation)
        : engine_(engine),
          completion_(std::move(completion)),
          tokenizer_(std::move(tokenizer)),
          modelFile_(std::move(modelFile)),
          workspace_(std::move(workspace)),
          cancellation_(std::move(cancellation)) {}

    // With no template, the completion runs get no --chat-template-file option; otherwise, every
    // run in the call reuses the one file.
    void writeTemplate(const std::optional<std::string>& chatTemplate) {
        if (!chatTemplate) return;
        templateFile_ = workspace_ / "chat-template.jinja";
        write(*chatTemplate, *templateFile_);
    }

    std::vector<std::int64_t> measure(const std::vector<std::string>& texts) const {
        return engine_.measure(texts, tokenizer_, modelFile_, workspace_, cancellation_);
    }

    NotesAnswer complete(const NotesQuestion& question, const Json& sampling) {
        stopWhenCancelled(cancellation_);
        const auto systemFile = workspace_ / "system.txt";
        const auto promptFile = workspace_ / "prompt.txt";
        const std::string user = question.user();
        write(question.system, systemFile);
        write(user, promptFile);
        // Only the prompt file is removed per answer; system.txt is overwritten by the next
        // question and goes with the workspace.
        const RemovedAtEnd removal{promptFile};
        const std::int64_t input = sum(measure({question.system + "\n", user}));
        // For example, 3,000 input tokens and a 1,000-token allowance give 4,512, rounded up to
        // 5,120. The memory need is then the model bytes + 5,120 × 78,336 (401,080,320) +
        // 536,870,912.
        const std::int64_t context = contextTokens(input, question.maxTokens);
        const std::int64_t need =
            memoryNeed(engine_.local_.model.entry().files.at(0).byteCount, context);
        const auto run = engine_.local_.runOnGpuThenCpu(
            static_cast<std::uint64_t>(std::max<std::int64_t>(need, 0)), "notes", [&](bool onGpu) {
                return engine_.local_.runner->run(
                    completion_, arguments(question, sampling, context, onGpu), workspace_,
                    cancellation_, RuntimeRunLimits::runLimit, nullptr);
            });
        // Each run's side is recorded so that device can later name where the call's runs went.
        sides_.insert(run.onGpu);
        std::string text = utf8::repaired(run.outcome.standardOutput);
        // An empty answer skips a tokenizer run; the flag is true when the answer's tokens reached
        // question.maxTokens.
        const std::int64_t answerTokens = text.empty() ? 0 : sum(measure({text}));
        return NotesAnswer{std::move(text), answerTokens >= question.maxTokens};
    }

    const std::set<bool>& sides() const noexcept { return sides_; }

  private:
    std::vector<std::string> arguments(const NotesQuestion& question, const Json& sampling,
                                       std::int64_t context, bool onGpu) const {
        std::vector<std::string> arguments = {"--model",       modelFile_.string(), "--jinja",
                                              "--single-turn", "--reasoning",       "off"};
        if (templateFile_) {
            arguments.emplace_back("--chat-template-file");
            arguments.push_back(templateFile_->string());
        }
        for (auto& part : std::vector<std::string>{
                 "--system-prompt-file", (workspace_ / "system.txt").string(), "--file",
                 (workspace_ / "prompt.txt").string(), "--ctx-size", std::to_string(context),
                 "--predict", std::to_string(question.maxTokens), "--flash-attn", "on",
                 "--cache-type-k", "q8_0", "--cache-type-v", "q8_0"}) {
            arguments.push_back(std::move(part));
        }
        for (auto& part : samplingArguments(sampling)) arguments.push_back(std::move(part));
        for (const char* part :
             {"--no-display-prompt", "--simple-io", "--no-warmup", "--offline", "--color", "off"}) {
            arguments.emplace_back(part);
        }
        // A CPU run offloads no layers and selects no device.
        if (!onGpu) {
            for (const char* part : {"--n-gpu-layers", "0", "--device", "none"}) {
                arguments.emplace_back(part);
            }
        }
        return arguments;
    }

    const LlamaCppOutlineEngine& engine_;
    std::filesystem::path completion_;
    std::filesystem::path tokenizer_;
    std::filesystem::path modelFile_;
    std::filesystem::path workspace_;
    std::shared_ptr<TranscriptionCancellation> cancellation_;
    std::optional<std::filesystem::path> templateFile_;
    std::set<bool> sides_;
};

LlamaCppOutlineEngine::LlamaCppOutlineEngine(InstalledModelPackage model,
                                             std::shared_ptr<const RuntimeLocating> runtime,
                                             std::shared_ptr<RuntimeProcessRunning> runner,
                                             GpuPolicy gpu)
    : provenance_{model.entry().backendID, std::string(engineRevision),
                  model.entry().files.at(0).name, model.entry().files.at(0).sha256},
      local_{std::move(model),
             std::move(runner),
             std::move(gpu),
             std::move(runtime),
             std::string(engineRevision),
             {std::string(executableName), std::string(tokenizerName)}} {}

std::vector<std::int64_t> LlamaCppOutlineEngine::measure(
    const std::vector<std::string>& texts, const std::filesystem::path& tokenizer,
    const std::filesystem::path& model, const std::filesystem::path& workspace,
    const std::shared_ptr<TranscriptionCancellation>& cancellation) const {
    std::string joined;
    for (const auto& text : texts) joined += text;
    const auto file = workspace / "measure.txt";
    write(joined, file);
    const RemovedAtEnd removal{file};
    // The check comes after the file is written, which removal still deletes on cancellation.
    stopWhenCancelled(cancellation);
    const auto outcome =
        local_.runner->run(tokenizer,
                           {"--model", model.string(), "--file", file.string(), "--no-bos",
                            "--no-escape", "--show-count", "--log-disable", "--offline"},
                           workspace, cancellation, RuntimeRunLimits::runLimit, nullptr);
    if (outcome.status != 0) {
        throw ProgramFailed("the notes tokenizer", outcome.status, outcome.crashed);
    }
    return tokenCounts(local_.runner->programOutput(outcome.standardOutput), texts);
}

TranscriptionEngineAvailability LlamaCppOutlineEngine::availability() const {
    return local_.availability();
}

GeneratedOutline LlamaCppOutlineEngine::generate(
    const std::vector<OutlineLine>& lines, const OutlineRun& run,
    const std::optional<std::string>& language,
    const std::shared_ptr<TranscriptionCancellation>& cancellation,
    const EngineProgressCallback& progress) {
    // This order sets the order of the errors: the locator's first, then the model's, and only
    // then is a workspace made.
    auto completion = local_.runtime->executable(std::string(executableName), local_.revision);
    auto tokenizer = local_.runtime->executable(std::string(tokenizerName), local_.revision);
    auto modelFile = local_.model.verifiedFile(provenance_.modelIdentity);
    // The workspace is declared before call, so it outlives every use by the Call and is removed
    // on every path out.
    const RemovedAtEnd workspace{local_.runner->makeWorkspace("outline")};
    const NotesSettings settings(run.settings());
    Call call(*this, std::move(completion), std::move(tokenizer), std::move(modelFile),
              workspace.path, cancellation);
    call.writeTemplate(local_.model.entry().chatTemplate);
    const std::int64_t fixed =
        sum(call.measure({run.system() + "\n", run.transcriptBlock() + "\n\n", run.prompt()}));
    std::optional<std::int64_t> longRecordingMaxTokens;
    if (settings.longRecording()) longRecordingMaxTokens = settings.longRecording()->maxTokens();
    // For example, 2,000 fixed tokens, a run allowance of 1,500 and a long-recording allowance of
    // 4,000 give 32,768 − 512 − 4,000 − 2,000 = 26,256.
    const std::int64_t limit = transcriptLimit(fixed, run.maxTokens(), longRecordingMaxTokens);
    AskingThrough through([&call](const NotesQuestion& question, const Json& sampling) {
        return call.complete(question, sampling);
    });
    const auto outline = OutlineOrchestration::generate(
        lines, run, language, through,
        [&call](const std::vector<std::string>& texts) { return call.measure(texts); }, limit,
        [&progress](std::int64_t completed, std::int64_t total) {
            const auto report = EngineProgress::make(completed, total, {});
            // Progress is reported only when EngineProgress::make yields a report and a callback
            // was given.
            if (report && progress) progress(*report);
        });
    return outline.ranOn(device(call.sides()));
}

std::int64_t LlamaCppOutlineEngine::contextTokens(std::int64_t inputTokens,
                                                  std::int64_t maxTokens) {
    const std::int64_t wanted = inputTokens + maxTokens + templateTokens;
    // Requests at or above the maximum are capped to it instead of being rounded past it.
    if (wanted >= maximumContextTokens) return maximumContextTokens;
    return (wanted + contextStep - 1) / contextStep * contextStep;
}

std::int64_t LlamaCppOutlineEngine::memoryNeed(std::int64_t modelBytes,
                                               std::int64_t contextTokens) {
    return modelBytes + contextTokens * bytesPerContextToken + runOverheadBytes;
}

std::int64_t LlamaCppOutlineEngine::transcriptLimit(
    std::int64_t fixedTokens, std::int64_t runMaxTokens,
    std::optional<std::int64_t> longRecordingMaxTokens) {
    // An absent long-recording stage counts as 0, so the run's allowance stands.
    const std::int64_t reserve = std::max(runMaxTokens, longRecordingMaxTokens.value_or(0));
    return maximumContextTokens - templateTokens - reserve - fixedTokens;
}

std::vector<std::string> LlamaCppOutlineEngine::samplingArguments(const Json& settings) {
    std::vector<std::string> arguments;
    // Settings that are not an object add no options.
    if (!settings.is_object()) return arguments;
    for (const auto& [key, option] : numberOptions) {
        const auto found = settings.find(std::string(key));
        if (found == settings.end()) continue;
        const Json& value = *found;
        if (!value.is_number() && !value.is_boolean()) continue;
        arguments.emplace_back(option);
        // A whole value prints as an integer; anything else prints as the double's shortest text.
        if (const auto whole = OutlineRun::wholeNumber(value)) {
            arguments.push_back(std::to_string(*whole));
        } else {
            arguments.push_back(decimal::shortestText(
                value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>()));
        }
    }
    const auto stop = settings.find("stop");
    // One non-string entry drops the whole stop list, not just that entry.
    if (stop != settings.end() && stop->is_array() &&
        std::all_of(stop->begin(), stop->end(),
                    [](const Json& each) { return each.is_string(); })) {
        for (const auto& text : *stop) {
            arguments.emplace_back("--reverse-prompt");
            arguments.push_back(text.get<std::string>());
        }
    }
    return arguments;
}

std::vector<std::int64_t> LlamaCppOutlineEngine::tokenCounts(
    std::string_view output, const std::vector<std::string>& texts) {
    // ends[k] is the offset just past text k in all: texts "ab" and "c" give ends 2 and 3.
    std::vector<std::size_t> ends;
    ends.reserve(texts.size());
    std::string all;
    std::size_t bytes = 0;
    for (const auto& text : texts) bytes += text.size();
    all.reserve(bytes);
    for (const auto& text : texts) {
        all += text;
        ends.push_back(all.size());
    }
    std::vector<std::int64_t> counts(texts.size(), 0);
    std::size_t used = 0;
    std::int64_t seen = 0;
    std::size_t owner = 0;  // the first text whose end lies after used
    auto next = lineAt(output, 0);
    // The output must open with a token line or the total line.
    if (!next) refuse();
    // A token ends at the first "'\n" after its start that is followed by another token head or
    // the total line; any other apostrophe or line feed is one of its bytes.
    TokenLineEnds lineEnds(output);
    while (!next->total) {
        const std::size_t start = next->start;
        std::size_t end = 0;
        do {
            end = lineEnds.next();
            if (end == TokenLineEnds::none) refuse();
        } while (end < start || !(next = lineAtQuickly(output, end + 2)));
        const std::size_t length = end - start;
        // The length is bounded before the comparison, so the comparison never reads past all.
        if (length > all.size() - used || !sameBytes(output, start, all, used, length)) refuse();
        while (owner < ends.size() && ends[owner] <= used) ++owner;
        // The min keeps the index in range once used has reached the end of all the texts.
        if (!counts.empty()) ++counts[std::min(owner, counts.size() - 1)];
        used += length;
        ++seen;
    }
    const auto total = trimmedInteger(output.substr(next->start));
    // An unreadable total gives nullopt, which compares unequal to seen; every byte of the texts
    // must also have been consumed.
    if (total != seen || used != all.size()) refuse();
    return counts;
}

TranscriptionEngineDevice LlamaCppOutlineEngine::device(const std::set<bool>& runSides) {
    if (runSides == std::set<bool>{true}) return TranscriptionEngineDevice::gpu;
    if (runSides == std::set<bool>{false}) return TranscriptionEngineDevice::cpu;
    return TranscriptionEngineDevice::gpuThenCpu;
}

void LlamaCppOutlineEngine::write(std::string_view text, const std::filesystem::path& file) {
    try {
        // Any standard exception from the writer becomes invalidValue, so callers see one error
        // for an unwritable file.
        AtomicFileWriter::replaceUnflushed(file, text);
    } catch (const std::exception&) {
        throw PrivateBetaOperationError::invalidValue();
    }
}

}  // namespace kavri
