#pragma once
// How much of the processor other programs use, leaving out this program and the engine
// programs it started, and whether the computer is hot: the idle gate's busy probe on Linux.
// Processor time comes from /proc (the computer's ticks, this process's time with its waited-for
// children, each running engine's time), heat from the thermal zones' trip points. The graphics
// processor's share is not measured.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "backend/host/CompanionHostPrimitives.hpp"
#include "backend/jobs/ComputerBusyProbe.hpp"
#include "platform/system/Mutex.hpp"
#include "platform/system/ProcessorTime.hpp"
#include "platform/system/SystemBoot.hpp"

namespace kavri {

// Where the busy probe looks; tests give fixture folders and their own clock and counts.
struct LinuxBusyProbeSources {
    std::filesystem::path proc = "/proc";
    std::filesystem::path thermal = "/sys/class/thermal";
    // Nanoseconds of a clock that never goes back within one boot.
    std::function<std::uint64_t()> uptimeNanoseconds = SystemBoot::continuousNanoseconds;
    std::function<long()> processors = ProcessorTime::onlineProcessors;
    std::function<long()> ticksPerSecond = ProcessorTime::ticksPerSecond;
};

class LinuxBusyProbe final : public ComputerBusyProbe {
  public:
    // The engine programs this process started and that still run.
    using Engines = std::function<std::vector<ProcessID>()>;

    using Sources = LinuxBusyProbeSources;

    // The engine programs of the process-wide record of running engine programs
    // (RuntimeChildren::shared().pids()).
    static Engines runningEngines();

    // A probe with no previous sample. engines is called inside the probe's lock, so it may take
    // a lock of its own but must never call back into the probe.
    explicit LinuxBusyProbe(Engines engines = runningEngines(), Sources sources = {});

    // The load since the previous sample: otherProcessor the processor share (0 to 1) used by
    // programs other than this one and its engines, otherGraphics absent, hot from the thermal
    // zones. None for the first sample, the first after a failure, a sample with no processor
    // ticks or no time since the previous one, and whenever a reading fails (a vanished engine is
    // skipped, any other failure fails the sample). Never throws. Any thread; concurrent samples
    // are taken one after another.
    std::optional<ComputerLoad> sample() override;

  private:
    struct Reading {
        ProcessorTime::Computer ticks;
        std::uint64_t ownTicks = 0;  // this process, its waited-for children and its engines
        std::uint64_t at = 0;        // uptime nanoseconds
    };

    std::optional<std::uint64_t> ownTicks() const;
    std::optional<ComputerLoad> compared(const Reading& now) const REQUIRES(lock_);

    Engines engines_;
    Sources sources_;
    Mutex lock_;
    std::optional<Reading> previous_ GUARDED_BY(lock_);
};

}  // namespace kavri
