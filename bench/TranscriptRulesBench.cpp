// Frame levels and speech pieces over a two-hour recording, measured against a plain sum over
// the same samples in the same run; and transcript line breaking at growing sizes, to show
// that it stays linear in the number of words.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "backend/models/SpeechPieces.hpp"
#include "rules/language/LanguageSample.hpp"
#include "rules/transcript/TranscriptLines.hpp"

namespace {

using namespace kavri;

constexpr std::size_t twoHoursOfSamples = 2 * 60 * 60 * 16000;  // 115.2 M samples

// Speech-like audio: bursts of a few seconds of noise with quieter gaps between them.
const std::vector<std::uint8_t>& twoHourRecording() {
    static const std::vector<std::uint8_t> pcm = [] {
        std::vector<std::uint8_t> bytes(twoHoursOfSamples * 2);
        std::uint32_t state = 12345;
        for (std::size_t i = 0; i < twoHoursOfSamples; ++i) {
            state = state * 1664525u + 1013904223u;
            const bool speaking = (i / 16000) % 7 < 5;
            const int amplitude = speaking ? 9000 : 40;
            const auto sample = static_cast<std::int16_t>(
                static_cast<int>(state >> 16) % (2 * amplitude + 1) - amplitude);
            bytes[2 * i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) & 0xFF);
            bytes[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) >> 8);
        }
        return bytes;
    }();
    return pcm;
}

void setBytes(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The yardstick: every sample read once and summed.
void PlainSumOfTwoHours(benchmark::State& state) {
    const std::span<const std::uint8_t> pcm = twoHourRecording();
    for (auto _ : state) {
        std::int64_t sum = 0;
        const std::uint8_t* bytes = pcm.data();
        for (std::size_t i = 0; i < pcm.size() / 2; ++i) {
            sum += static_cast<std::int16_t>(
                static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
        }
        benchmark::DoNotOptimize(sum);
    }
    setBytes(state, pcm.size());
}
BENCHMARK(PlainSumOfTwoHours)->Unit(benchmark::kMillisecond);

void SpeechPiecesFrameLevelsOfTwoHours(benchmark::State& state) {
    const std::span<const std::uint8_t> pcm = twoHourRecording();
    for (auto _ : state) benchmark::DoNotOptimize(SpeechPieces::frameLevels(pcm));
    setBytes(state, pcm.size());
}
BENCHMARK(SpeechPiecesFrameLevelsOfTwoHours)->Unit(benchmark::kMillisecond);

void SpeechPiecesCutOfTwoHours(benchmark::State& state) {
    const std::span<const std::uint8_t> pcm = twoHourRecording();
    std::size_t pieces = 0;
    for (auto _ : state) pieces = SpeechPieces::cut(pcm).size();
    state.counters["pieces"] = static_cast<double>(pieces);
    setBytes(state, pcm.size());
}
BENCHMARK(SpeechPiecesCutOfTwoHours)->Unit(benchmark::kMillisecond);

void LanguageSampleFrameLevelsOfTwoHours(benchmark::State& state) {
    const std::span<const std::uint8_t> pcm = twoHourRecording();
    for (auto _ : state) benchmark::DoNotOptimize(LanguageSample::frameLevels(pcm));
    setBytes(state, pcm.size());
}
BENCHMARK(LanguageSampleFrameLevelsOfTwoHours)->Unit(benchmark::kMillisecond);

// The whole identification but the identifier itself: levels, speech span, windows, vote.
void LanguageSampleIdentifyTwoHours(benchmark::State& state) {
    const std::span<const std::uint8_t> pcm = twoHourRecording();
    const LanguageSample::Hear hear = [](const std::vector<IndexRange>& ranges) {
        return std::vector<std::optional<std::string>>(ranges.size(), std::string("da"));
    };
    for (auto _ : state)
        benchmark::DoNotOptimize(LanguageSample::identify(pcm, {"da", "en"}, hear));
    setBytes(state, pcm.size());
}
BENCHMARK(LanguageSampleIdentifyTwoHours)->Unit(benchmark::kMillisecond);

// A transcript of about three words a second, with sentence ends, abbreviations, bare marks
// and long stretches without a sentence end that must be cut at pauses.
std::vector<TranscriptLines::Word> transcriptOf(std::size_t count) {
    static const char* const texts[] = {" the",  " market", " approx.", " 3",     " euros.",
                                        " Then", " we",     " went",    " home?", " .",
                                        " and",  " so",     " \u2014",  " on"};
    std::vector<TranscriptLines::Word> words;
    std::int64_t at = 0;
    std::uint32_t state = 7;
    for (std::size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        const std::size_t pick = (i % 200 < 120) ? (state >> 20) % 14 : 10 + (state >> 20) % 4;
        const std::int64_t length = 150 + (state >> 8) % 300;
        words.push_back({texts[pick], at, at + length});
        at += length + (state >> 12) % 200;
    }
    return words;
}

void TranscriptLinesBreaking(benchmark::State& state) {
    const auto words = transcriptOf(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(TranscriptLines::lines(words));
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(TranscriptLinesBreaking)
    ->Arg(20'000)
    ->Arg(40'000)
    ->Arg(80'000)
    ->Complexity(benchmark::oN);

}  // namespace
