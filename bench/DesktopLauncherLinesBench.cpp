// Launcher line framing: 64 MiB of 1 MiB lines appended in 64 KiB chunks against a memchr scan
// of the same chunks (the floor any framing pays to find the newlines; apart and in turns) and a
// memcpy of them into one line's room (the floor of handing out owned lines), and 1 MiB and 4 MiB
// of such lines fed one byte at a time (each byte must be searched once, so four times the bytes
// should take about four times as long).

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "BesideBaseline.hpp"
#include "MemchrNewlines.hpp"
#include "channels/launcher/DesktopLauncherLines.hpp"

namespace kavri::desktoplauncherlinesbench {
namespace {

constexpr std::size_t mebibyte = 1'048'576;
constexpr std::size_t chunkSize = 64 * 1024;

// count lines of 1 MiB each (the last byte a newline).
const std::string& linesOf(std::size_t count) {
    static std::string bytes;
    if (bytes.size() != count * mebibyte) {
        std::string line(mebibyte - 1, 'k');
        line.push_back('\n');
        bytes.clear();
        for (std::size_t i = 0; i < count; ++i) bytes += line;
    }
    return bytes;
}

std::span<const std::uint8_t> span(const std::string& bytes, std::size_t at, std::size_t size) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, size};
}

// The lines the launcher's framing finds in the bytes, fed in chunks.
std::size_t appendInChunks(const std::string& bytes) {
    DesktopLauncherLines lines;
    std::size_t found = 0;
    for (std::size_t at = 0; at < bytes.size(); at += chunkSize) {
        found += lines.append(span(bytes, at, chunkSize)).size();
    }
    return found;
}

void BM_LauncherLinesAppend64MiB(benchmark::State& state) {
    const std::string& bytes = linesOf(64);
    for (auto _ : state) benchmark::DoNotOptimize(appendInChunks(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LauncherLinesAppend64MiB)->Unit(benchmark::kMillisecond);

void BM_LauncherLinesMemchrBaseline64MiB(benchmark::State& state) {
    const std::string& bytes = linesOf(64);
    for (auto _ : state) benchmark::DoNotOptimize(bench::memchrNewlines(bytes, chunkSize));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LauncherLinesMemchrBaseline64MiB)->Unit(benchmark::kMillisecond);

// Both in turns on one thread (see BesideBaseline.hpp); the goal: speed_of_baseline at least
// 0.5, the framing at least half as fast as memchr.
void BM_LauncherLinesAppendBesideMemchr64MiB(benchmark::State& state) {
    const std::string& bytes = linesOf(64);
    bench::besideBaseline(
        state, 1, [&] { benchmark::DoNotOptimize(appendInChunks(bytes)); },
        [&] { benchmark::DoNotOptimize(bench::memchrNewlines(bytes, chunkSize)); });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LauncherLinesAppendBesideMemchr64MiB)->Unit(benchmark::kMillisecond)->UseManualTime();

// The other floor: every line's bytes must be copied once into the text it is returned as.
void BM_LauncherLinesMemcpyBaseline64MiB(benchmark::State& state) {
    const std::string& bytes = linesOf(64);
    std::string line(mebibyte, '\0');
    for (auto _ : state) {
        for (std::size_t at = 0; at < bytes.size(); at += chunkSize) {
            std::memcpy(line.data() + at % mebibyte, bytes.data() + at, chunkSize);
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(line.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LauncherLinesMemcpyBaseline64MiB)->Unit(benchmark::kMillisecond);

void BM_LauncherLinesByteAtATime(benchmark::State& state) {
    const std::string& bytes = linesOf(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        DesktopLauncherLines lines;
        std::size_t found = 0;
        for (std::size_t at = 0; at < bytes.size(); ++at)
            found += lines.append(span(bytes, at, 1)).size();
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LauncherLinesByteAtATime)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavri::desktoplauncherlinesbench
