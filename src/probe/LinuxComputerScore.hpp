#pragma once
// Gathers this computer's facts for the computer score.

#include "inference/score/ComputerFacts.hpp"

namespace kavri {

struct LinuxComputerScore {
    // Measures afresh on every call and never fails: the probe's devices, physical memory,
    // physical cores, AVX2 (absent off x86-64), free space of the home folder's volume, no NPUs.
    // What cannot be measured arrives as 0 or absent. Any thread.
    static ComputerFacts facts();

  private:
    static std::int64_t freeDisk();
};

}  // namespace kavri
