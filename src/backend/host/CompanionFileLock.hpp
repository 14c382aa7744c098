#pragma once
// A held advisory file lock, given back exactly once: by the first release() or when the object
// is destroyed, whichever comes first.

#include <functional>

#include "platform/system/Mutex.hpp"

namespace kavri {

class CompanionFileLock {
  public:
    // onRelease: the action that gives the held lock back; it must not throw.
    explicit CompanionFileLock(std::function<void()> onRelease);
    ~CompanionFileLock();
    CompanionFileLock(const CompanionFileLock&) = delete;
    CompanionFileLock& operator=(const CompanionFileLock&) = delete;

    // Runs the release action if it has not run yet; later calls do nothing. Any thread.
    void release() noexcept;

  private:
    Mutex lock_;
    std::function<void()> onRelease_ GUARDED_BY(lock_);
};

}  // namespace kavri
