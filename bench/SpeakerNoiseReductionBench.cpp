// Noise reduction of one hour of recording, measured against the work it cannot avoid: its own
// two 512-point transforms per frame over the same frames, in the same run; and the memory the
// cleaning adds at its peak over the input it is given.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <span>
#include <vector>

#include "inference/engines/FFT.hpp"
#include "inference/engines/SpeakerNoiseReduction.hpp"

namespace {

using namespace kavri;

constexpr std::size_t oneHourOfSamples = 60 * 60 * 16000;  // 57.6 M samples
constexpr std::size_t noiseFrame = 512;
constexpr std::size_t noiseHop = 128;

// Speech-like audio: bursts of noise with quieter gaps between them.
const std::vector<std::uint8_t>& oneHourRecording() {
    static const std::vector<std::uint8_t> pcm = [] {
        std::vector<std::uint8_t> bytes(oneHourOfSamples * 2);
        std::uint32_t state = 777;
        for (std::size_t i = 0; i < oneHourOfSamples; ++i) {
            state = state * 1664525U + 1013904223U;
            const int amplitude = (i / 16000) % 7 < 5 ? 9000 : 40;
            const auto sample = static_cast<std::int16_t>(
                static_cast<int>(state >> 16U) % (2 * amplitude + 1) - amplitude);
            bytes[2 * i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) & 0xFFU);
            bytes[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) >> 8U);
        }
        return bytes;
    }();
    return pcm;
}

double peakResidentMebibytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Runs first: how far the process's peak grows while one hour is cleaned (the output's 115 MB
// plus one frame's work when the frames stream).
void SpeakerNoiseReductionPeakMemory(benchmark::State& state) {
    const std::span<const std::uint8_t> pcm = oneHourRecording();
    for (auto _ : state) {
        const double before = peakResidentMebibytes();
        const auto cleaned = SpeakerNoiseReduction::apply(pcm);
        benchmark::DoNotOptimize(cleaned.data());
        state.counters["inputMB"] = static_cast<double>(pcm.size()) / 1e6;
        state.counters["peakGrowthMiB"] = peakResidentMebibytes() - before;
    }
}
BENCHMARK(SpeakerNoiseReductionPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// The yardstick: a forward and an inverse 512-point transform of every frame the cleaning
// visits (hop 128 over the recording and its padding).
void SpeakerNoiseTransformsOfOneHour(benchmark::State& state) {
    const auto& pcm = oneHourRecording();
    const FFT fft(noiseFrame);
    std::vector<float> real(noiseFrame);
    std::vector<float> imaginary(noiseFrame);
    const std::size_t count = pcm.size() / 2;
    for (auto _ : state) {
        for (std::size_t offset = 0; offset < count + 384; offset += noiseHop) {
            for (std::size_t k = 0; k < noiseFrame; ++k) {
                const std::size_t index = (offset + k) % count;
                real[k] = static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(
                              pcm[2 * index] | (pcm[2 * index + 1] << 8U)))) /
                          32768.0F;
                imaginary[k] = 0;
            }
            fft.transform(real, imaginary, false);
            fft.transform(real, imaginary, true);
            benchmark::DoNotOptimize(real.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pcm.size()));
}
BENCHMARK(SpeakerNoiseTransformsOfOneHour)->Unit(benchmark::kMillisecond);

void SpeakerNoiseReductionOfOneHour(benchmark::State& state) {
    const std::span<const std::uint8_t> pcm = oneHourRecording();
    for (auto _ : state) {
        const auto cleaned = SpeakerNoiseReduction::apply(pcm);
        benchmark::DoNotOptimize(cleaned.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pcm.size()));
}
BENCHMARK(SpeakerNoiseReductionOfOneHour)->Unit(benchmark::kMillisecond);

}  // namespace
