/*
 * Measures the processor share used by other programs by comparing successive readings from /proc.
 * Each sample reads the computer's busy and total ticks, plus the ticks of this process and of
 * each distinct running engine. It compares these with the previous reading and then stores the
 * new one. previous_ is the only state kept between calls, and it is guarded by lock_. Any failed
 * reading clears it, so the next good sample only sets a new baseline.
 */
#include "probe/LinuxBusyProbe.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include "inference/runtime/RuntimeChildren.hpp"
#include "platform/system/ThermalZones.hpp"

namespace kavri {

LinuxBusyProbe::Engines LinuxBusyProbe::runningEngines() {
    // The lambda asks the shared record on every call, so engines started after the probe was made
    // are still counted.
    return [] { return RuntimeChildren::shared().pids(); };
}

LinuxBusyProbe::LinuxBusyProbe(Engines engines, Sources sources)
    : engines_(std::move(engines)), sources_(std::move(sources)) {}

std::optional<ComputerLoad> LinuxBusyProbe::sample() {
    MutexLock guard(lock_);
    try {
        const auto ticks = ProcessorTime::computer(sources_.proc);
        // This process's and the engines' ticks are read only when the computer's ticks could be
        // read.
        const auto own = ticks ? ownTicks() : std::nullopt;
        if (!ticks || !own) {
            // With the baseline gone, the next good sample answers none and becomes the new
            // baseline.
            previous_.reset();
            return std::nullopt;
        }
        const Reading now{.ticks = *ticks, .ownTicks = *own, .at = sources_.uptimeNanoseconds()};
        // compared needs the old reading, so it must run before previous_ is replaced.
        auto load = compared(now);
        previous_ = now;
        return load;
    } catch (const std::exception&) {
        // Only lack of memory or a failing engines list gets here: the load is not known.
        previous_.reset();
        return std::nullopt;
    }
}

std::optional<std::uint64_t> LinuxBusyProbe::ownTicks() const {
    const auto self = ProcessorTime::process(sources_.proc, "self");
    if (!self) return std::nullopt;
    // Sums wrap modulo 2^64, as the counters' differences are taken.
    std::uint64_t total = self->user + self->system + self->childrenUser + self->childrenSystem;
    const ProcessID ownID = ::getpid();
    std::set<ProcessID> counted;
    for (const ProcessID engine : engines_()) {
        // Identifiers of 0 or less, this process itself (already in self's times) and repeats are
        // skipped. For example, the list 101, 101, 0, -5, self counts only 101, and only once.
        if (engine <= 0 || engine == ownID || !counted.insert(engine).second) continue;
        const std::string name = std::to_string(engine);
        const auto times = ProcessorTime::process(sources_.proc, name);
        if (times) {
            // Only the engine's own user and system time is added. Its waited-for children's time
            // is left out.
            total += times->user + times->system;
        } else if (!ProcessorTime::processGone(sources_.proc, name)) {
            return std::nullopt;
        }
    }
    return total;
}

std::optional<ComputerLoad> LinuxBusyProbe::compared(const Reading& now) const {
    // No answer without a baseline, when the tick total did not grow, or when the clock did not
    // advance. This also keeps both divisions below from dividing by zero.
    if (!previous_ || now.ticks.total <= previous_->ticks.total || now.at <= previous_->at) {
        return std::nullopt;
    }
    // The busy count can fall while the total grows when a processor goes offline.
    const auto busyTicks = static_cast<std::int64_t>(now.ticks.busy - previous_->ticks.busy);
    const double busyShare = static_cast<double>(busyTicks) /
                             static_cast<double>(now.ticks.total - previous_->ticks.total);
    // A falling own counter counts as no own time rather than wrapping to a huge value.
    const double ownSeconds = now.ownTicks < previous_->ownTicks
                                  ? 0
                                  : static_cast<double>(now.ownTicks - previous_->ownTicks) /
                                        static_cast<double>(sources_.ticksPerSecond());
    const double elapsedSeconds = static_cast<double>(now.at - previous_->at) / 1e9;
    const double capacity = elapsedSeconds * static_cast<double>(sources_.processors());
    // Example: 600 busy of 1000 ticks gives 0.6. 50 own ticks at 100 a second is 0.5 s, out of 1 s
    // × 2 processors = 2 s. So 0.6 − 0.25 = 0.35.
    const double other = busyShare - ownSeconds / capacity;
    // With 0 processors and no own time, 0/0 gives NaN, which becomes 0. With own time, the result
    // is −infinity, which the clamp makes 0.
    return ComputerLoad{.otherProcessor = std::isnan(other) ? 0 : std::clamp(other, 0.0, 1.0),
                        .otherGraphics = std::nullopt,
                        .hot = ThermalZones::hot(sources_.thermal)};
}

}  // namespace kavri
