#pragma once
// Where the idle gate takes its readings of other programs' load from; the probe of this
// computer implements it.

#include <optional>

#include "backend/jobs/ComputerLoad.hpp"

namespace kavri {

class ComputerBusyProbe {
  public:
    virtual ~ComputerBusyProbe() = default;

    // The load now, or none when the probe cannot tell it this time. Called about every 2
    // seconds by the idle gate's threads, never twice at once.
    virtual std::optional<ComputerLoad> sample() = 0;

  protected:
    ComputerBusyProbe() = default;
    ComputerBusyProbe(const ComputerBusyProbe&) = default;
    ComputerBusyProbe& operator=(const ComputerBusyProbe&) = default;
};

}  // namespace kavri
