#pragma once
// For tests: another process that holds an advisory lock (flock) on a file, shared or exclusive,
// until told to let go. The constructor returns once the child holds the lock; release() (or the
// destructor) ends the child and returns once its lock is gone. Throws std::runtime_error when
// the child cannot start or cannot take the lock.

#include <sys/types.h>

#include <filesystem>

namespace kavri::testing {

class LockHoldingChild {
  public:
    LockHoldingChild(const std::filesystem::path& file, bool exclusive);
    ~LockHoldingChild();
    LockHoldingChild(const LockHoldingChild&) = delete;
    LockHoldingChild& operator=(const LockHoldingChild&) = delete;

    // Ends the child; later calls do nothing.
    void release();

  private:
    pid_t pid_ = -1;
    int letGo_ = -1;
};

}  // namespace kavri::testing
