#pragma once
// A program's one-copy lock: an exclusive flock(2) on a 0600 file in which the holder writes its
// process id, so that a copy refused the lock can name the one that runs. The kernel gives the
// lock back when the holder ends, however it ends. Movable, not copyable; one owner.

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "platform/system/FileDescriptor.hpp"

namespace kavri {

class InstanceLock {
  public:
    // Takes the lock on the file at path (created 0600 when missing) and writes this process's
    // id into it; none while another holder has it. Throws SystemError when the file cannot be
    // opened or written. Any thread.
    static std::optional<InstanceLock> take(const std::filesystem::path& path);

    // The process id that the lock's holder wrote into the file at path; none when it holds
    // none (a holder that has not written it yet, or no file). Any thread.
    static std::optional<pid_t> holder(const std::filesystem::path& path);

  private:
    explicit InstanceLock(FileDescriptor file) noexcept : file_(std::move(file)) {}

    FileDescriptor file_;
};

}  // namespace kavri
