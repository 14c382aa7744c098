// The cost of an owner-only atomic write of a 4 KiB state file (temporary file, flush, rename,
// folder flush, restriction and check), in the temporary folder ($TMPDIR): the median of runs.

#include <benchmark/benchmark.h>

#include <string>

#include "backend/host/FileSecurity.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace {

void ownerOnlyAtomicWrite(benchmark::State& state) {
    const kavri::testing::ScratchFolder folder;
    const auto file = folder / "state.json";
    const std::string bytes(4096, 'x');
    for (auto _ : state) kavri::FileSecurity::writeOwnerOnly(bytes, file);
}

}  // namespace

BENCHMARK(ownerOnlyAtomicWrite)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
