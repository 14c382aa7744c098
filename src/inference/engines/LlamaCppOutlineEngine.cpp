#include "inference/engines/LlamaCppOutlineEngine.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "platform/json/JsonTreeBuilder.hpp"
#include "platform/system/AtomicFileWriter.hpp"
#include "platform/text/DecimalText.hpp"
#include "rules/notes/OutlineRun.hpp"

namespace kavri {

namespace {

constexpr std::string_view totalLine = "Total number of tokens: ";
constexpr std::string_view headArrow = " -> '";

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> numberOptions = {{
    {"temperature", "--temp"},
    {"top_p", "--top-p"},
    {"top_k", "--top-k"},
    {"min_p", "--min-p"},
    {"presence_penalty", "--presence-penalty"},
    {"repeat_penalty", "--repeat-penalty"},
}};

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
    if (pos < output.size() && output[pos] == totalLine.front() && isTotalAt(output, pos)) {
        return TokenizerLine{true, pos + totalLine.size()};
    }
    if (const auto start = afterHead(output, pos)) return TokenizerLine{false, *start};
    return std::nullopt;
}

bool isSpaceOrLineEnd(char byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r' || byte == '\v' ||
           byte == '\f';
}

// The decimal integer the text holds once white space and line ends around it are trimmed.
std::optional<std::int64_t> trimmedInteger(std::string_view text) {
    while (!text.empty() && isSpaceOrLineEnd(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpaceOrLineEnd(text.back())) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::int64_t LlamaCppOutlineEngine::contextTokens(std::int64_t inputTokens,
                                                  std::int64_t maxTokens) {
    const std::int64_t wanted = inputTokens + maxTokens + templateTokens;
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
    const std::int64_t reserve = std::max(runMaxTokens, longRecordingMaxTokens.value_or(0));
    return maximumContextTokens - templateTokens - reserve - fixedTokens;
}

std::vector<std::string> LlamaCppOutlineEngine::samplingArguments(const Json& settings) {
    std::vector<std::string> arguments;
    if (!settings.is_object()) return arguments;
    for (const auto& [key, option] : numberOptions) {
        const auto found = settings.find(std::string(key));
        if (found == settings.end()) continue;
        const Json& value = *found;
        if (!value.is_number() && !value.is_boolean()) continue;
        arguments.emplace_back(option);
        if (const auto whole = OutlineRun::wholeNumber(value)) {
            arguments.push_back(std::to_string(*whole));
        } else {
            arguments.push_back(decimal::shortestText(
                value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>()));
        }
    }
    const auto stop = settings.find("stop");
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
    if (!next) refuse();
    while (!next->total) {
        // The token's bytes are compared with the texts' as they are scanned. It ends at the
        // first "'\n" followed by another token head or the total line; any other apostrophe
        // is one of its bytes. Every output byte is looked at a fixed number of times.
        const std::size_t start = next->start;
        std::size_t at = start;
        while (true) {
            if (at >= output.size()) refuse();
            if (output[at] == '\'' && at + 1 < output.size() && output[at + 1] == '\n') {
                next = lineAt(output, at + 2);
                if (next) break;
            }
            const std::size_t offset = used + (at - start);
            if (offset >= all.size() || output[at] != all[offset]) refuse();
            ++at;
        }
        while (owner < ends.size() && ends[owner] <= used) ++owner;
        if (!counts.empty()) ++counts[std::min(owner, counts.size() - 1)];
        used += at - start;
        ++seen;
    }
    const auto total = trimmedInteger(output.substr(next->start));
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
        AtomicFileWriter::replaceUnflushed(file, text);
    } catch (const std::exception&) {
        throw PrivateBetaOperationError::invalidValue();
    }
}

}  // namespace kavri
