// Reading an engine-units progress document (the key set a reader meets last, and the one
// engines send with every report) against one strict parse of the same bytes, apart and in
// turns.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "BesideBaseline.hpp"
#include "backend/jobs/PrivateBetaInferenceDescriptors.hpp"
#include "backend/models/StrictOperationJSON.hpp"

namespace {

const std::string& unitsDocument() {
    static const std::string bytes =
        kavri::PrivateBetaInferenceProgressDescriptor(
            "0123456789abcdef0123456789abcdef", *kavri::EngineProgress::make(4'321, 10'000, {}))
            .encode();
    return bytes;
}

void progressRead(benchmark::State& state) {
    const std::string& bytes = unitsDocument();
    for (auto _ : state)
        benchmark::DoNotOptimize(kavri::PrivateBetaInferenceProgressDescriptor::decode(bytes));
}

void progressStrictParse(benchmark::State& state) {
    const std::string& bytes = unitsDocument();
    for (auto _ : state) benchmark::DoNotOptimize(kavri::StrictOperationJSON::decode(bytes));
}

// Both in turns on one thread (see BesideBaseline.hpp), a thousand of each a turn; the goal:
// time_per_baseline at most 1.5.
void progressReadBesideStrictParse(benchmark::State& state) {
    const std::string& bytes = unitsDocument();
    kavri::bench::besideBaseline(
        state, 1'000,
        [&] {
            benchmark::DoNotOptimize(kavri::PrivateBetaInferenceProgressDescriptor::decode(bytes));
        },
        [&] { benchmark::DoNotOptimize(kavri::StrictOperationJSON::decode(bytes)); });
}

}  // namespace

BENCHMARK(progressRead);
BENCHMARK(progressStrictParse);
BENCHMARK(progressReadBesideStrictParse)->Unit(benchmark::kMicrosecond)->UseManualTime();
