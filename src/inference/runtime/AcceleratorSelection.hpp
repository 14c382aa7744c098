#pragma once
// Which accelerator module each engine uses on this computer: a pure function of the modules
// present, the devices the hardware probe reports, this build's platform texts and the modules
// that failed here before. Reads nothing, keeps nothing, logs nothing; any thread.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "inference/runtime/AcceleratorModule.hpp"
#include "inference/runtime/AcceleratorSelectionRecord.hpp"
#include "inference/score/ComputeDevice.hpp"

namespace kavri {

struct AcceleratorSelection {
    using Failed = std::set<std::string, std::less<>>;

    // For each engine with a module for operatingSystem and architecture that is not in failed:
    // the first backend in preference order that yields a module, a processor module at once,
    // any other on the eligible device with the most free memory (the earlier on a tie). An
    // engine on which nothing can run has no entry.
    static AcceleratorSelectionRecord::Choices choose(const std::vector<AcceleratorModule>& modules,
                                                      const std::vector<ComputeDevice>& devices,
                                                      std::string_view operatingSystem,
                                                      std::string_view architecture,
                                                      const Failed& failed);

    // The devices in their order, each CUDA GPU's apiIndex its CUDA ordinal: 0 for a lone one;
    // among several, its place in the ascending order of their physical ids when all of them
    // begin with "pci:" and none repeats, else none.
    static std::vector<ComputeDevice> withCudaOrdinals(const std::vector<ComputeDevice>& devices);

    // Whether dotted version a is older than b: pieces compared as numbers in order, a missing
    // piece, or one that is no whole number or does not fit, counting as 0.
    static bool isOlder(std::string_view a, std::string_view b);
};

}  // namespace kavri
