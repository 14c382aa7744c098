// Reads arbitrary bytes as tokenizer output for texts the input chooses: an accepted output's
// counts must add up to its token lines, which equal its total. And the texts' own bytes, cut
// into tokens where the input says and written as the tokenizer writes them, must be accepted
// with one count per token for the text that holds its first byte.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "inference/engines/LlamaCppOutlineEngine.hpp"

namespace {

using kavri::LlamaCppOutlineEngine;

std::vector<std::string> textsFrom(FuzzedDataProvider& input) {
    std::vector<std::string> texts(input.ConsumeIntegralInRange<std::size_t>(0, 4));
    for (auto& text : texts) text = input.ConsumeRandomLengthString(64);
    return texts;
}

// Token lines for the texts cut where the input says; the counts they must give.
std::string tokenized(FuzzedDataProvider& input, const std::vector<std::string>& texts,
                      std::vector<std::int64_t>& counts, std::int64_t& lines) {
    std::string all;
    std::vector<std::size_t> ends;
    for (const auto& text : texts) ends.push_back((all += text).size());
    std::string output;
    std::size_t owner = 0;
    for (std::size_t at = 0; at < all.size();) {
        const auto length = input.ConsumeIntegralInRange<std::size_t>(1, all.size() - at);
        while (ends[owner] <= at) ++owner;
        ++counts[owner];
        ++lines;
        output += std::string(input.ConsumeIntegralInRange<int>(0, 3), ' ') +
                  std::to_string(input.ConsumeIntegral<std::uint16_t>()) + " -> '" +
                  all.substr(at, length) + "'\n";
        at += length;
    }
    return output + "Total number of tokens: " + std::to_string(lines) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto texts = textsFrom(input);
    bool apostrophes = false;
    for (const auto& text : texts) apostrophes |= text.find('\'') != std::string::npos;
    std::vector<std::int64_t> expected(texts.size(), 0);
    std::int64_t lines = 0;
    const bool written = input.ConsumeBool();
    const std::string output =
        written ? tokenized(input, texts, expected, lines) : input.ConsumeRemainingBytesAsString();
    std::vector<std::int64_t> counts;
    try {
        counts = LlamaCppOutlineEngine::tokenCounts(output, texts);
    } catch (const kavri::PrivateBetaOperationError&) {
        // Written output is refused only when a token's text can end early: it holds "'\n".
        if (written && !apostrophes) std::abort();
        return 0;
    }
    if (counts.size() != texts.size()) std::abort();
    const std::int64_t sum = std::accumulate(counts.begin(), counts.end(), std::int64_t{0});
    // An accepted output ends with its total line, which equals its token lines.
    const std::string totalLine = "Total number of tokens: ";
    const std::string total = output.substr(output.rfind(totalLine) + totalLine.size());
    if (!texts.empty() && sum != std::strtoll(total.c_str(), nullptr, 10)) std::abort();
    if (written && !apostrophes && counts != expected) std::abort();
    return 0;
}
