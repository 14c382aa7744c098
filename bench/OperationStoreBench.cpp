// Admitting every chunk of a 1,440-chunk manifest into the operation store (each admission
// checks the chunk against the manifest and re-reads the stored manifest to compare it; nothing
// is cached), against FileSecurity::placeOwnerOnlyOnce of the same bytes into a plain folder:
// the flushed place-once that every admission ends with. One run of each, in the temporary
// folder ($TMPDIR; it must lie on a disk for the figures to mean anything). The argument is the
// samples per chunk: 1 (18-byte chunks, where the checks weigh most) and 16,000 (one second).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "backend/host/FileSecurity.hpp"
#include "backend/jobs/PrivateBetaPersistentOperationStore.hpp"
#include "backend/jobs/testing/OperationStoreTesting.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::operationstorebench {
namespace {

using testing::StoreOperation;
using testing::StoreOperationShape;

constexpr std::int64_t chunkCount = 1'440;

StoreOperation longestOperation(std::int64_t samplesPerChunk) {
    const auto now = testing::storeNow();
    return StoreOperation(
        StoreOperationShape{"0123456789abcdef0123456789abcdef", now - std::chrono::minutes(1),
                            now + std::chrono::hours(2), chunkCount, samplesPerChunk, false},
        now);
}

void reportBytes(benchmark::State& state, std::int64_t samplesPerChunk) {
    state.SetBytesProcessed(state.iterations() * chunkCount * (2 * samplesPerChunk + 16));
}

void BM_AdmitEveryChunk(benchmark::State& state) {
    const StoreOperation op = longestOperation(state.range(0));
    std::vector<PrivateBetaAnalysisChunk> chunks;
    for (std::int64_t s = 0; s < chunkCount; ++s) chunks.push_back(op.chunk(s));
    for (auto _ : state) {
        state.PauseTiming();
        {
            const testing::ScratchFolder root;
            PrivateBetaPersistentOperationStore store(root.path());
            store.admitManifest(op.manifest());
            state.ResumeTiming();
            for (const auto& chunk : chunks) store.admitChunk(chunk, op.manifest());
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    reportBytes(state, state.range(0));
}

void BM_PlaceOwnerOnlyOnce(benchmark::State& state) {
    const StoreOperation op = longestOperation(state.range(0));
    std::vector<std::string> chunks;
    for (std::int64_t s = 0; s < chunkCount; ++s) {
        const auto bytes = op.chunkBytes(s);
        chunks.emplace_back(bytes.begin(), bytes.end());
    }
    for (auto _ : state) {
        state.PauseTiming();
        {
            const testing::ScratchFolder root;
            const auto folder = root / "0123456789abcdef0123456789abcdef";
            FileSecurity::createOwnerOnlyDirectory(folder, false);
            state.ResumeTiming();
            for (std::int64_t s = 0; s < chunkCount; ++s) {
                FileSecurity::placeOwnerOnlyOnce(
                    chunks[static_cast<std::size_t>(s)],
                    folder / PrivateBetaPersistentOperationStore::chunkFileName(s));
            }
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    reportBytes(state, state.range(0));
}

}  // namespace
}  // namespace kavri::operationstorebench

BENCHMARK(kavri::operationstorebench::BM_AdmitEveryChunk)
    ->Arg(1)
    ->Arg(16'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(kavri::operationstorebench::BM_PlaceOwnerOnlyOnce)
    ->Arg(1)
    ->Arg(16'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
