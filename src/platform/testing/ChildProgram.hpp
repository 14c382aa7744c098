#pragma once
// For real-process tests: a started program with its standard input, output and error as pipes.
// Output and error are drained on threads of their own from the start (a program that writes a
// lot never blocks on a full pipe) and can be awaited line by line; the program is killed and
// reaped when the object goes, with the rest of its process group. Test-only; one test thread
// uses an object.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/FileDescriptor.hpp"

namespace kavri::testing {

class ChildProgram {
  public:
    using Duration = std::chrono::steady_clock::duration;

    // Starts program (argument 0 is its path) with exactly the environment given, in a
    // process group of its own. Throws std::runtime_error when it cannot start.
    ChildProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment);
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    // This process's environment with every named variable set to its value (or removed when
    // the value is none).
    static std::vector<std::string> environmentWith(
        const std::map<std::string, std::optional<std::string>>& changes);

    // The living children of the process parent, by the file name of their program (the
    // kernel's /proc view); empty once parent is gone.
    static std::map<std::string, pid_t> childrenOf(pid_t parent);

    pid_t pid() const noexcept { return pid_; }
    // Writes the line and a line feed to the program's standard input.
    void writeLine(const std::string& line);
    void closeInput();

    // The next line of standard output (without its line feed); none when the output ended or
    // the bound passed first.
    std::optional<std::string> outputLine(Duration bound);
    // Stops reading standard output (what the pipe holds stays there, and the program's writes
    // wait once it is full), or reads it again.
    void readOutput(bool reading);
    // Whether standard error holds a line containing text by the bound (lines read so far
    // count too).
    bool awaitError(const std::string& text, Duration bound);
    // Everything read from standard error so far.
    std::string errors();
    // All of standard error, once every process writing to it has closed it (or the bound
    // passed: what was read by then).
    std::string allErrors(Duration bound);
    // The exit status once the program ended within the bound; -1 for an end by a signal;
    // none when it still runs.
    std::optional<int> exitStatus(Duration bound);

  private:
    struct Stream {
        std::string text;
        std::size_t taken = 0;
        bool ended = false;
        bool paused = false;
    };
    void drain(FileDescriptor from, Stream& into);

    pid_t pid_ = 0;
    FileDescriptor input_;
    std::mutex lock_;
    std::condition_variable changed_;
    Stream output_;
    Stream errors_;
    std::thread outputReader_;
    std::thread errorReader_;
};

}  // namespace kavri::testing
