// Reading the notes tokenizer's output: the counts of a 32,768-token output against a memchr
// count of its line feeds (the floor any reader pays to find the token lines), apart and in turns.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "BesideBaseline.hpp"
#include "MemchrNewlines.hpp"
#include "inference/engines/LlamaCppOutlineEngine.hpp"

namespace kavri::llamatokencountsbench {
namespace {

constexpr int tokenCount = 32'768;

struct TokenizedTexts {
    std::vector<std::string> texts;
    std::string output;
};

// Four texts of word-like tokens, as the tokenizer prints them.
const TokenizedTexts& tokenized() {
    static const TokenizedTexts made = [] {
        TokenizedTexts result;
        result.texts.resize(4);
        for (int i = 0; i < tokenCount; ++i) {
            const std::string token = " w" + std::to_string(i % 997);
            result.texts[static_cast<std::size_t>(i * 4 / tokenCount)] += token;
            result.output += "  " + std::to_string(1000 + i % 30000) + " -> '" + token + "'\n";
        }
        result.output += "Total number of tokens: " + std::to_string(tokenCount) + "\n";
        return result;
    }();
    return made;
}

void BM_LlamaTokenCounts32768(benchmark::State& state) {
    const auto& input = tokenized();
    for (auto _ : state) {
        benchmark::DoNotOptimize(LlamaCppOutlineEngine::tokenCounts(input.output, input.texts));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.output.size()));
}
BENCHMARK(BM_LlamaTokenCounts32768)->Unit(benchmark::kMicrosecond);

void BM_LlamaTokenCountsMemchrBaseline32768(benchmark::State& state) {
    const auto& input = tokenized();
    for (auto _ : state)
        benchmark::DoNotOptimize(bench::memchrNewlines(input.output, input.output.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.output.size()));
}
BENCHMARK(BM_LlamaTokenCountsMemchrBaseline32768)->Unit(benchmark::kMicrosecond);

// Both in turns on one thread (see BesideBaseline.hpp), ten of each a turn; the goal:
// speed_of_baseline at least 0.5, the counts at least half as fast as memchr.
void BM_LlamaTokenCountsBesideMemchr32768(benchmark::State& state) {
    const auto& input = tokenized();
    bench::besideBaseline(
        state, 10,
        [&] {
            benchmark::DoNotOptimize(LlamaCppOutlineEngine::tokenCounts(input.output, input.texts));
        },
        [&] {
            benchmark::DoNotOptimize(bench::memchrNewlines(input.output, input.output.size()));
        });
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * 10 * input.output.size()));
}
BENCHMARK(BM_LlamaTokenCountsBesideMemchr32768)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace
}  // namespace kavri::llamatokencountsbench
