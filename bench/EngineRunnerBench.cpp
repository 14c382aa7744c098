// The engine program runner: one run of /bin/true through the runner and the real starter
// against a bare posix_spawn and waitid of the same program (the end must be noticed through
// the ended signal, not the runner's 0.5 s cycle), apart and in turns, and 16 MiB of mixed output
// lines fed to a line state in 64 KiB chunks against a memchr count of the newlines in the same
// chunks (apart and in turns).

#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <string>

#include "BesideBaseline.hpp"
#include "MemchrNewlines.hpp"
#include "backend/models/TranscriptionCancellation.hpp"
#include "inference/runtime/RuntimeOutputLines.hpp"
#include "inference/runtime/SystemRuntimeProcessRunner.hpp"
#include "platform/testing/ScratchFolder.hpp"

extern char** environ;

namespace kavri::enginerunnerbench {
namespace {

constexpr std::size_t chunkSize = 64 * 1024;

// The runner over a scratch workspace, with its pid record in that folder.
class TrueRunner {
  public:
    TrueRunner()
        : children_(scratch_ / "children.txt"),
          runner_(children_, std::nullopt, std::make_shared<PosixRuntimeProcessStarter>(settings()),
                  scratch_.path(), {}, std::nullopt) {}

    void run() {
        const auto outcome = runner_.run("/bin/true", {}, scratch_.path(), token_, 30, {});
        benchmark::DoNotOptimize(outcome.status);
    }

  private:
    // At this program's priority, as the bare spawn: on a busy machine the lowest priority of
    // background work would measure the other work, not the runner.
    static PosixRuntimeProcessStarter::Settings settings() {
        PosixRuntimeProcessStarter::Settings settings;
        settings.qualityOfService = RuntimeQualityOfService::userInitiated;
        return settings;
    }

    testing::ScratchFolder scratch_;
    RuntimeChildren children_;
    SystemRuntimeProcessRunner runner_;
    std::shared_ptr<TranscriptionCancellation> token_ =
        std::make_shared<TranscriptionCancellation>();
};

// Spawns /bin/true and reaps it; false when it cannot be spawned.
bool spawnTrueBare() {
    char program[] = "/bin/true";
    char* arguments[] = {program, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, arguments, environ) != 0) return false;
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    benchmark::DoNotOptimize(info.si_status);
    return true;
}

void BM_RunTrueThroughRunner(benchmark::State& state) {
    TrueRunner runner;
    for (auto _ : state) runner.run();
}
BENCHMARK(BM_RunTrueThroughRunner)->Unit(benchmark::kMillisecond);

void BM_RunTrueBareSpawn(benchmark::State& state) {
    for (auto _ : state) {
        if (!spawnTrueBare()) {
            state.SkipWithError("spawn failed");
            return;
        }
    }
}
BENCHMARK(BM_RunTrueBareSpawn)->Unit(benchmark::kMillisecond);

// Both in turns on the wall clock (see BesideBaseline.hpp): run one after the other, the two
// meet different moments of a shared machine and their ratio swings more than the runner's cost.
// The goal: time_per_baseline at most 1.5.
void BM_RunTrueThroughRunnerBesideBareSpawn(benchmark::State& state) {
    TrueRunner runner;
    bool spawned = true;
    bench::besideBaseline(
        state, 1, [&] { runner.run(); }, [&] { spawned = spawnTrueBare() && spawned; },
        bench::wallSeconds);
    if (!spawned) state.SkipWithError("spawn failed");
}
BENCHMARK(BM_RunTrueThroughRunnerBesideBareSpawn)->Unit(benchmark::kMillisecond)->UseManualTime();

// 16 MiB of lines of 0 to 299 bytes, some with a carriage return or non-ASCII text.
const std::string& mixedLines() {
    static const std::string bytes = [] {
        std::string made;
        made.reserve(16 * 1024 * 1024);
        for (std::size_t n = 0; made.size() < 16 * 1024 * 1024; ++n) {
            made.append(n * 7919 % 300, static_cast<char>('a' + n % 26));
            if (n % 5 == 0) made += "\xC3\xA6\xE2\x82\xAC";
            if (n % 3 == 0) made += '\r';
            made += '\n';
        }
        made.resize(16 * 1024 * 1024);
        return made;
    }();
    return bytes;
}

// The lengths of the lines a line state hands on, fed in chunks.
std::size_t feedInChunks(const std::string& bytes) {
    RuntimeOutputLines lines(RuntimeOutputLines::longestOutputLine);
    LinesOnce counts;
    std::size_t total = 0;
    for (std::size_t at = 0; at < bytes.size(); at += chunkSize) {
        lines.feed(std::string_view(bytes).substr(at, chunkSize), counts,
                   [&](const std::string& line) { total += line.size(); });
    }
    return total;
}

void BM_FeedMixedLines16MiB(benchmark::State& state) {
    const std::string& bytes = mixedLines();
    for (auto _ : state) benchmark::DoNotOptimize(feedInChunks(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_FeedMixedLines16MiB)->Unit(benchmark::kMillisecond);

void BM_MemchrCountMixedLines16MiB(benchmark::State& state) {
    const std::string& bytes = mixedLines();
    for (auto _ : state) benchmark::DoNotOptimize(bench::memchrNewlines(bytes, chunkSize));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MemchrCountMixedLines16MiB)->Unit(benchmark::kMillisecond);

// Both in turns on one thread (see BesideBaseline.hpp); the goal: speed_of_baseline at least
// 0.5, the line state at least half as fast as memchr.
void BM_FeedMixedLinesBesideMemchr16MiB(benchmark::State& state) {
    const std::string& bytes = mixedLines();
    bench::besideBaseline(
        state, 1, [&] { benchmark::DoNotOptimize(feedInChunks(bytes)); },
        [&] { benchmark::DoNotOptimize(bench::memchrNewlines(bytes, chunkSize)); });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_FeedMixedLinesBesideMemchr16MiB)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
}  // namespace kavri::enginerunnerbench
