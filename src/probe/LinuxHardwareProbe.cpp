/*
 * Reports one processor device whose optional facts are all absent.
 */
#include "probe/LinuxHardwareProbe.hpp"

namespace kavri {

std::vector<ComputeDevice> LinuxHardwareProbe::devices() const {
    return {ComputeDevice(ComputeBackend::cpu, ComputeDeviceKind::cpu, "CPU", "cpu", std::nullopt,
                          std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt)};
}

}  // namespace kavri
