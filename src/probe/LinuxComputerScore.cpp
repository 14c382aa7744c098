/*
 * Fills ComputerFacts from the Linux hardware probe and HardwareFacts. Free disk space is measured
 * on the home folder's volume.
 */
#include "probe/LinuxComputerScore.hpp"

#include "platform/system/HardwareFacts.hpp"
#include "probe/LinuxHardwareProbe.hpp"

namespace kavri {

ComputerFacts LinuxComputerScore::facts() {
    ComputerFacts facts;
    facts.devices = LinuxHardwareProbe().devices();
    facts.memoryBytes = HardwareFacts::physicalMemoryBytes();
    facts.physicalCores = HardwareFacts::physicalCores();
    facts.avx2 = HardwareFacts::avx2();
    facts.freeDiskBytes = freeDisk();
    return facts;
}

std::int64_t LinuxComputerScore::freeDisk() {
    const auto home = HardwareFacts::homeFolder();
    // With no home folder the free space is reported as 0.
    return home.empty() ? 0 : HardwareFacts::freeDiskBytes(home);
}

}  // namespace kavri
