#pragma once
// The measured facts a computer score is made from. A value that could not be measured is 0
// or absent; scoring turns it into the lowest points.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "inference/score/ComputeDevice.hpp"

namespace kavri {

struct ComputerFacts {
    // In the order the hardware probe reported them.
    std::vector<ComputeDevice> devices;
    std::uint64_t memoryBytes = 0;
    // 0 when unknown.
    std::int64_t physicalCores = 0;
    // Absent when unknown.
    std::optional<bool> avx2;
    // Free bytes on the person's volume; 0 when unknown.
    std::int64_t freeDiskBytes = 0;
    // Names of the neural processing units found.
    std::vector<std::string> npus;

    bool operator==(const ComputerFacts&) const = default;
};

}  // namespace kavri
