#pragma once
// A path and its baseline measured in turns on the same thread, so that both meet the same
// machine: on a busy computer the speed of memory and of the processor changes from one moment
// to the next, and two benchmarks run one after the other each meet a different moment. Each
// iteration times a batch of the path and a batch of the baseline on this thread's processor
// clock (time spent waiting for the processor while other programs run is not counted), the
// order swapped every iteration; the iteration's time is the path's batch. A path that mostly
// waits (for a program it starts, say) is timed on the wall clock instead. Counters:
// "time_per_baseline", the path's time over the baseline's (the goal of a path that should cost
// at most so many times its baseline), and "speed_of_baseline", its inverse (the goal of a path
// that should run at least so fast as its baseline).

#include <time.h>

#include <benchmark/benchmark.h>

namespace kavri::bench {

// This thread's processor time in seconds.
inline double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Seconds on the monotonic wall clock.
inline double wallSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// For a benchmark registered with UseManualTime(). path and baseline run batch times each per
// iteration, timed by clock (threadSeconds or wallSeconds).
template <typename Path, typename Baseline>
void besideBaseline(benchmark::State& state, int batch, const Path& path, const Baseline& baseline,
                    double (*clock)() = threadSeconds) {
    double pathSeconds = 0, baselineSeconds = 0;
    const auto timed = [batch, clock](const auto& run) {
        const double start = clock();
        for (int i = 0; i < batch; ++i) run();
        return clock() - start;
    };
    bool baselineFirst = false;
    for (auto _ : state) {
        double pathTime = 0;
        if (baselineFirst) baselineSeconds += timed(baseline);
        pathTime = timed(path);
        if (!baselineFirst) baselineSeconds += timed(baseline);
        baselineFirst = !baselineFirst;
        pathSeconds += pathTime;
        state.SetIterationTime(pathTime);
    }
    state.counters["time_per_baseline"] = pathSeconds / baselineSeconds;
    state.counters["speed_of_baseline"] = baselineSeconds / pathSeconds;
}

}  // namespace kavri::bench
