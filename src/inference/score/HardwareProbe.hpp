#pragma once
// The seam through which the system learns which compute devices this computer has. Each
// platform's probe implements it; the accelerator choice and the score take any probe.

#include <string>
#include <vector>

#include "inference/score/ComputeDevice.hpp"

namespace kavri {

class HardwareProbe {
  public:
    virtual ~HardwareProbe() = default;

    // The devices of this computer at the moment of the call, in the probe's order. Asked anew
    // at each call; never fails. Implementations say which threads may call.
    virtual std::vector<ComputeDevice> devices() const = 0;

    // The raw names of the backends this computer can use: the distinct backends of devices()
    // in order of first appearance, with "cpu" last unless a device already named it.
    std::vector<std::string> acceleratorNames() const;
};

}  // namespace kavri
