#pragma once
// Another process held by a pidfd, so that its pid cannot come to name some other process while
// it is looked at, waited for and signalled. For processes this one did not start (a child is
// reaped by its SpawnedProgram). Movable, not copyable. Any thread.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/system/FileDescriptor.hpp"

namespace kavri {

class ProcessHandle {
  public:
    // The process with pid; none when no such process can be opened (gone, or no pidfds).
    static std::optional<ProcessHandle> open(pid_t pid) noexcept;

    pid_t pid() const noexcept { return pid_; }
    // The program file the process runs (/proc/<pid>/exe, links resolved by the kernel); none
    // when it cannot be read or the process ended meanwhile.
    std::optional<std::string> executablePath() const;
    // Sends signal to the process through its pidfd; false when it has ended or the kernel
    // refuses.
    bool signal(int signal) const noexcept;
    // Whether the process has ended.
    bool hasEnded() const noexcept;
    // Waits up to limit for the process to end; true when it has.
    bool waitForEnd(std::chrono::milliseconds limit) const noexcept;

  private:
    ProcessHandle(pid_t pid, FileDescriptor pidfd) noexcept;

    pid_t pid_;
    FileDescriptor pidfd_;
};

}  // namespace kavri
