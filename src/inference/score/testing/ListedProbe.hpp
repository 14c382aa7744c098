#pragma once
// For tests: a hardware probe that reports a fixed list of devices. Test-only; any thread.

#include <utility>
#include <vector>

#include "inference/score/HardwareProbe.hpp"

namespace kavri::testing {

class ListedProbe final : public HardwareProbe {
  public:
    explicit ListedProbe(std::vector<ComputeDevice> devices) : devices_(std::move(devices)) {}
    std::vector<ComputeDevice> devices() const override { return devices_; }

  private:
    std::vector<ComputeDevice> devices_;
};

}  // namespace kavri::testing
