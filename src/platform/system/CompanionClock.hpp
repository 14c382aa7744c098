#pragma once
// The wall clock as a seam: pairing windows and the expiry of stored operations read the time
// through it, so tests can set it.

#include <chrono>

namespace kavri {

class CompanionClock {
  public:
    virtual ~CompanionClock() = default;
    // The current wall-clock time. Any thread.
    virtual std::chrono::system_clock::time_point now() const = 0;
};

// The system's wall clock. Keeps no state; any thread.
class CompanionSystemClock final : public CompanionClock {
  public:
    std::chrono::system_clock::time_point now() const override;
};

}  // namespace kavri
