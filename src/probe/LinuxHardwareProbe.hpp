#pragma once
// The compute devices Linux shows this program without a GPU interface: the processor alone.
// GPU probes add their devices through the same HardwareProbe seam.

#include <cstdint>
#include <optional>
#include <vector>

#include "inference/score/HardwareProbe.hpp"

namespace kavri {

class LinuxHardwareProbe : public HardwareProbe {
  public:
    // The processor's record: backend and kind cpu, name "CPU", physicalID "cpu", nothing else.
    // Any thread.
    std::vector<ComputeDevice> devices() const override;
};

// The GPU memory source of the engine hosts' GPU policy. No GPU interface is linked in, so it
// answers nothing. Any thread.
struct LinuxGpu {
    static std::optional<std::uint64_t> memory() noexcept { return std::nullopt; }
};

}  // namespace kavri
