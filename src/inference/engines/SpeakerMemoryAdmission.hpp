#pragma once
// Whether a speaker search of a recording fits in this computer's memory: its expected peak
// grows with the square of the recording's length. Pure; any thread.

#include <cstdint>

namespace kavri::SpeakerMemoryAdmission {

// hours × (hours × 550,000,000) + 600,000,000 bytes, hours = milliseconds / 3,600,000.
double expectedPeakBytes(std::int64_t durationMilliseconds);
// Whether the expected peak is at most 0.6 × physicalMemory.
bool admits(std::int64_t durationMilliseconds, std::uint64_t physicalMemory);

}  // namespace kavri::SpeakerMemoryAdmission
