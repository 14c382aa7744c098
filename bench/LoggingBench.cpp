// Redaction throughput on typical and adversarial lines, and log writes per second.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <string>

#include "logging/KavriLogFile.hpp"
#include "logging/KavriLogRedaction.hpp"

namespace {

using kavri::KavriLogFile;
using kavri::KavriLogIdNumbers;
using kavri::KavriLogRedaction;

const std::array<std::string, 6> typicalLines = {
    "loaded model package local:whisper-small-q5 from /home/jane/.local/share/kavri/Runtime/Models "
    "in 812 ms",
    "operation 3f2504e0-4f89-41d3-9a0c-0305e82c3301 stage transcribe finished with 42 segments, "
    "language da, "
    "engine gpu+cpu",
    "OpenRouter answered 429 for model mistralai/mistral-small-3-instruct-2501, retrying in 4 s "
    "(attempt 2 of 5)",
    "could not reach relay at 192.168.1.20:48211: "
    "CompanionBackendError(CompanionBackendCore.CompanionBackendError "
    "7, relayUnavailable)",
    "notes for \"Weekly planning with Jane\" written: 12 outline lines, 3 speakers, 9,812 tokens, "
    "prompt 'default' kept",
    "paired phone Jane's iPhone (jane-iphone.local) with key aB3dE5gH7jK9mN1pQ3sT5vW7yZ9bC2dE4f, "
    "sent Bearer token",
};

void BM_RedactTypicalLine(benchmark::State& state) {
    KavriLogIdNumbers ids;
    std::size_t next = 0, bytes = 0;
    for (auto _ : state) {
        const std::string& line = typicalLines[next++ % typicalLines.size()];
        benchmark::DoNotOptimize(KavriLogRedaction::clean(line, &ids));
        bytes += line.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RedactTypicalLine);

// Single lines with no match that a plain backtracking search would retry from every position:
// a run of [A-Za-z0-9.] without "@", "a-a-a-…", and many apostrophes; also long runs of path
// components and a secret-like run that looks like a model name. Each begins with the pieces
// that make every step search the line (none of them matches), so no step is skipped.
const std::array<std::string, 7> adversarialUnits = {"ab.", "a-",      " 'a",     "'a",
                                                     "/a",  "\u201Ca", "abc/de1/"};
const std::string everyStepSearches = "@ :// .local sk- xearer + / :\\ : . \u201D ";

void BM_RedactAdversarialLine(benchmark::State& state) {
    const std::string& unit = adversarialUnits[static_cast<std::size_t>(state.range(0))];
    std::string line = everyStepSearches;
    while (line.size() < static_cast<std::size_t>(state.range(1))) line += unit;
    line.resize(static_cast<std::size_t>(state.range(1)));
    state.SetLabel("\"" + unit + "\"");
    for (auto _ : state) benchmark::DoNotOptimize(KavriLogRedaction::clean(line, nullptr));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(1));
}
BENCHMARK(BM_RedactAdversarialLine)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {64 << 10, 1 << 20}})
    ->Unit(benchmark::kMillisecond);

void BM_LogWrite(benchmark::State& state) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kavri-log-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::filesystem::path folder = pattern;
    KavriLogFile file(folder, "kavri-bench", KavriLogFile::defaultCapBytes,
                      KavriLogFile::defaultKeepFor, {}, {},
                      [] { return KavriLogFile::Clock::now(); });
    std::size_t next = 0;
    for (auto _ : state) {
        file.write(kavri::KavriLog::Level::info, "inference",
                   typicalLines[next++ % typicalLines.size()]);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_LogWrite);

}  // namespace
