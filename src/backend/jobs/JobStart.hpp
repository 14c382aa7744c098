#pragma once
// The start state of one queued job: waiting until its turn, then begun, unless it was withdrawn
// first. The state moves only from waiting to begun or from waiting to withdrawn. Shared by
// std::shared_ptr between the job queue and the request's bookkeeping; any thread.

#include "platform/system/Mutex.hpp"

namespace kavri {

class JobStart {
  public:
    enum class State { waiting, begun, withdrawn };

    JobStart() = default;
    JobStart(const JobStart&) = delete;
    JobStart& operator=(const JobStart&) = delete;

    // Unless withdrawn, the state becomes begun; true when it was not withdrawn.
    bool begin();
    // Unless begun, the state becomes withdrawn; true when it was not begun.
    bool withdraw();
    bool isWithdrawn() const;

  private:
    mutable Mutex lock_;
    State state_ GUARDED_BY(lock_) = State::waiting;
};

}  // namespace kavri
