/*
 * Builds the accelerator names by collecting each device's backend once, in first-seen order,
 * adding cpu only if no device already named it, then turning each backend into its raw name.
 */
#include "inference/score/HardwareProbe.hpp"

#include <algorithm>

namespace kavri {

std::vector<std::string> HardwareProbe::acceleratorNames() const {
    std::vector<ComputeBackend> backends;
    // A linear find keeps first-appearance order, so devices with backends gpu, cpu, gpu give gpu
    // then cpu, and the later addOnce(cpu) adds nothing.
    const auto addOnce = [&backends](ComputeBackend backend) {
        if (std::find(backends.begin(), backends.end(), backend) == backends.end())
            backends.push_back(backend);
    };
    for (const auto& device : devices()) addOnce(device.backend());
    addOnce(ComputeBackend::cpu);
    std::vector<std::string> names;
    names.reserve(backends.size());
    for (const auto backend : backends) names.emplace_back(ComputeBackends::rawValue(backend));
    return names;
}

}  // namespace kavri
