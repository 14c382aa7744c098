#pragma once
// Watches the program that started this one and reports, once, that it has ended. The starter
// passes its pid in KAVRI_PARENT_PID; once getppid() no longer answers that pid the starter has
// ended (this program was handed to another parent). The watch waits on a pidfd of the starter
// on its own thread, or, where the kernel has no pidfds, asks getppid() four times a second.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/system/FileDescriptor.hpp"

namespace kavri {

class ParentWatch {
  public:
    static constexpr const char* starterVariable = "KAVRI_PARENT_PID";

    // The starter's pid from KAVRI_PARENT_PID when it holds a whole number of at least 2 (also
    // when that no longer is the parent: the starter then has ended), else this program's
    // parent at the time of the call. Reads the environment.
    static pid_t starter();
    // The pid that text names (decimal digits only, at least 2); none otherwise.
    static std::optional<pid_t> pidFromText(std::string_view text);

    // Starts watching starter: onEnded runs once, on the watch's thread, when it has ended (at
    // once when it already has). Throws SystemError when the watch cannot be set up. Any thread.
    static std::unique_ptr<ParentWatch> start(pid_t starter, std::function<void()> onEnded);

    // Stops watching; onEnded is not called after this returns unless it had already begun.
    // Destroying the watch from inside onEnded is allowed.
    ~ParentWatch();
    ParentWatch(const ParentWatch&) = delete;
    ParentWatch& operator=(const ParentWatch&) = delete;

  private:
    ParentWatch(pid_t starter, FileDescriptor wakeReading, FileDescriptor wakeWriting);
    void run(const std::function<void()>& onEnded);
    bool waitForEnd();

    const pid_t starter_;
    FileDescriptor wakeReading_;
    FileDescriptor wakeWriting_;
    std::thread thread_;
};

}  // namespace kavri
