/*
 * Estimates a speaker search's peak memory from the recording's length and admits it against 60%
 * of physical memory; one hour gives 1.15e9 bytes, which needs about 1.92e9 bytes of memory.
 */
#include "inference/engines/SpeakerMemoryAdmission.hpp"

namespace kavri::SpeakerMemoryAdmission {

double expectedPeakBytes(std::int64_t durationMilliseconds) {
    const double hours = static_cast<double>(durationMilliseconds) / 3'600'000.0;
    return hours * (hours * 550'000'000.0) + 600'000'000.0;
}

bool admits(std::int64_t durationMilliseconds, std::uint64_t physicalMemory) {
    return expectedPeakBytes(durationMilliseconds) <= 0.6 * static_cast<double>(physicalMemory);
}

}  // namespace kavri::SpeakerMemoryAdmission
