#pragma once
// Starting another program as a child of this one, and the child's life until it is reaped.
//
// A program is started with posix_spawn(3) in a process group of its own, with exactly the
// given arguments and environment (nothing is inherited), standard input, output and error on
// the given descriptors (or /dev/null), every descriptor from 3 up closed, every signal's
// disposition back at its default and an empty signal mask.
//
// Each started program has a pidfd and a waiter thread of its own: the waiter reaps the program
// (only this one, by pid: nothing here reaps any other child) once its pidfd turns readable,
// records how it ended and then calls the ended action once (a program started with
// endsGroupWithProgram has its group killed first). Until the program is reaped its
// pid, and with it the pid of its group, cannot name another process, so signals go to the
// group only while the program is unreaped and never to a bare pid.

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/FileDescriptor.hpp"

namespace kavri {

struct SpawnRequest {
    // The program file; its path is also the program's argv[0].
    std::filesystem::path executable;
    // The arguments after argv[0].
    std::vector<std::string> arguments;
    // The program's complete environment.
    std::map<std::string, std::string> environment;
    // The program's working folder; empty keeps this program's.
    std::filesystem::path directory;
    // Descriptors (borrowed, not closed) that become the program's standard output and error;
    // -1 puts the stream on /dev/null.
    int standardOutput = -1;
    int standardError = -1;
    // A descriptor (borrowed) that becomes the program's standard input; -1 is /dev/null.
    int standardInput = -1;
    // Whether the program's process group gets SIGKILL once the program has ended (before it is
    // reaped, while the group's id still names that group): what the program started and left
    // behind in its group ends with it.
    bool endsGroupWithProgram = false;

    // Whether every text reaches the program whole and as meant: no NUL byte in the
    // executable, folder, arguments or environment, no variable name empty or holding "=".
    bool textsAreWhole() const noexcept;
};

// How a reaped program ended.
struct ProgramEnd {
    // True when a signal ended the program, false when it exited by itself.
    bool signalled = false;
    // The exit code, or the number of the signal that ended the program.
    int status = 0;
    bool operator==(const ProgramEnd&) const = default;
};

class SpawnedProgram {
  public:
    using Ended = std::function<void(const ProgramEnd&)>;

    // Starts the program. ended (may be empty) is called exactly once, on the program's waiter
    // thread, after the program has been reaped and end() answers; it must only do thread-safe
    // work. Throws SystemError: EINVAL for an argument, variable name or value holding a NUL
    // byte, or a variable name that is empty or holds "=" (nothing is started); the spawn's
    // error when the program cannot be started (ENOENT missing, EACCES not executable, ...);
    // the system's error when no pidfd or waiter can be had (the program is then killed and
    // reaped before the throw). When start throws, ended is never called. Any thread.
    static std::unique_ptr<SpawnedProgram> start(const SpawnRequest& request, Ended ended);

    // Ends a program that still runs: its group gets SIGKILL, then the destructor waits until
    // the waiter has reaped it and called ended. Destroying the program from inside ended is
    // allowed.
    ~SpawnedProgram();
    SpawnedProgram(const SpawnedProgram&) = delete;
    SpawnedProgram& operator=(const SpawnedProgram&) = delete;

    // The program's pid, which is also its process group's id.
    pid_t pid() const noexcept { return pid_; }

    // Sends signal to the program's process group while the program is unreaped; false once it
    // has been reaped or when the kernel refuses. Any thread.
    bool signalGroup(int signal) noexcept;

    // How the program ended, once reaped; none before. Any thread.
    std::optional<ProgramEnd> end() const;
    // Blocks until the program has been reaped and answers how it ended. Any thread but the
    // waiter's (from inside ended, end() already answers).
    ProgramEnd waitForEnd() const;

  private:
    SpawnedProgram(pid_t pid, FileDescriptor pidfd, bool endsGroup);
    void watch(const Ended& ended);
    bool reapIfEnded();
    bool hasEnded() const noexcept;

    const pid_t pid_;
    const bool endsGroup_;
    const FileDescriptor pidfd_;
    // A plain mutex: waitForEnd waits on it with a condition variable.
    mutable std::mutex lock_;
    mutable std::condition_variable reaped_;
    std::optional<ProgramEnd> end_;  // guarded by lock_
    std::thread waiter_;
};

}  // namespace kavri
