// The body of a nine-minute cloud speaker request (17,280,030 bytes of audio, about 23 MB of
// JSON) streamed into one buffer, measured against base64-encoding the same WAV alone in the
// same run; and the extra memory the build holds at its peak.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/text/Base64.hpp"
#include "rules/openrouter/OpenRouterSpeakerRules.hpp"
#include "rules/transcript/Pcm16Wav.hpp"

namespace {

using namespace kavri;

constexpr std::size_t nineMinutesOfBytes = 17'280'030;
const std::string slug = "microsoft/mai-transcribe-2";

// Speech-like samples: noise of a changing loudness.
const std::vector<std::uint8_t>& nineMinutes() {
    static const std::vector<std::uint8_t> pcm = [] {
        std::vector<std::uint8_t> bytes(nineMinutesOfBytes);
        std::uint32_t state = 2024;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            state = state * 1664525u + 1013904223u;
            const int amplitude = (i / 32000) % 5 < 3 ? 9000 : 60;
            const auto sample = static_cast<std::uint16_t>(
                static_cast<int>(state >> 16) % (2 * amplitude + 1) - amplitude);
            bytes[i] = static_cast<std::uint8_t>(sample & 0xFF);
            bytes[i + 1] = static_cast<std::uint8_t>(sample >> 8);
        }
        return bytes;
    }();
    return pcm;
}

void Base64OfTheWavAlone(benchmark::State& state) {
    const auto wav = pcm16Wav(nineMinutes());
    for (auto _ : state) {
        std::string text = base64Encode(wav);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wav.size()));
}
BENCHMARK(Base64OfTheWavAlone)->Unit(benchmark::kMillisecond);

void SpeakerBodyOfNineMinutes(benchmark::State& state) {
    const auto& pcm = nineMinutes();
    std::size_t size = 0;
    for (auto _ : state) {
        std::string body = OpenRouterSpeakerRules::requestBody(pcm, slug);
        size = body.size();
        benchmark::DoNotOptimize(body.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (pcm.size() + 44)));
    state.counters["bodyMB"] = static_cast<double>(size) / 1e6;
}
BENCHMARK(SpeakerBodyOfNineMinutes)->Unit(benchmark::kMillisecond);

// Heap bytes in use (small blocks and mapped large ones).
double heapMegabytes() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / 1e6;
}

// The memory the build holds at its end over what the process held before (the audio is the
// caller's and not copied): the body's buffer, reserved once at its exact size.
void SpeakerBodyMemory(benchmark::State& state) {
    const auto& pcm = nineMinutes();
    for (auto _ : state) {
        const double before = heapMegabytes();
        std::string body = OpenRouterSpeakerRules::requestBody(pcm, slug);
        state.counters["heldMB"] = heapMegabytes() - before;
        state.counters["bodyMB"] = static_cast<double>(body.size()) / 1e6;
        state.counters["capacityMB"] = static_cast<double>(body.capacity()) / 1e6;
        benchmark::DoNotOptimize(body.data());
    }
}
BENCHMARK(SpeakerBodyMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
