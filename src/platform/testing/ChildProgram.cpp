/*
 * Starts a program with posix_spawn in a process group of its own, with pipes for its standard
 * input, output and error. Two reader threads append output and error to Stream buffers under one
 * mutex and wake waiters through one condition variable. outputLine, awaitError and allErrors wait
 * on those buffers with a bound. The destructor closes input, resumes output reading, kills the
 * whole group, reaps the program and then joins both readers, so the readers see their pipes end.
 */
#include "platform/testing/ChildProgram.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/system/PeerIdentity.hpp"
#include "platform/system/ProcessLife.hpp"
#include "platform/system/StreamDescriptors.hpp"

extern char** environ;

namespace kavri::testing {

ChildProgram::ChildProgram(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment) {
    // A program that has ended must not take the test process with it on the next write.
    ignoreBrokenPipes();
    // The spawn file actions copy the child's ends of these pipes onto descriptors 0, 1 and 2.
    auto [inRead, inWrite] = makePipe();
    auto [outRead, outWrite] = makePipe();
    auto [errRead, errWrite] = makePipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inRead.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // SETPGROUP with group 0 makes the child the leader of a new group whose id is its pid, so
    // kill(-pid_) also reaches its descendants.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    // words owns the strings that argv points into, so it must outlive the spawn call; argument 0
    // is the program path.
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // A mutable copy gives non-const char pointers for envp.
    std::vector<std::string> variables = environment;
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    // posix_spawn returns an error number instead of setting errno; any nonzero value means
    // nothing started.
    const int failure =
        ::posix_spawn(&pid_, words[0].c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failure != 0) {
        pid_ = 0;
        throw std::runtime_error("cannot start " + words[0]);
    }
    input_ = std::move(inWrite);
    // Each reader thread takes ownership of its pipe's reading end.
    outputReader_ = std::thread(
        [this, from = std::move(outRead)]() mutable { drain(std::move(from), output_); });
    errorReader_ = std::thread(
        [this, from = std::move(errRead)]() mutable { drain(std::move(from), errors_); });
}

ChildProgram::~ChildProgram() {
    // Closing standard input lets the program see end of input. Unpausing output keeps a paused
    // drain from waiting forever, so it can reach the end of the pipe and the join can finish.
    input_.reset();
    readOutput(true);
    // pid_ is 0 once exitStatus has reaped the program, so a reaped pid is never signalled or
    // waited on again.
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // The pipes end once every process holding their writing ends has gone.
    outputReader_.join();
    errorReader_.join();
}

// Drops every entry whose name appears in changes, then appends the ones with values. For example,
// {"HOME": "/h", "LANG": none} removes both old entries and adds "HOME=/h".
std::vector<std::string> ChildProgram::environmentWith(
    const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable(*entry);
        // The name is the text before the first '='.
        if (!changes.contains(variable.substr(0, variable.find('=')))) {
            environment.push_back(variable);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) environment.push_back(name + "=" + *value);
    }
    return environment;
}

std::map<std::string, pid_t> ChildProgram::childrenOf(pid_t parent) {
    std::map<std::string, pid_t> found;
    std::error_code failed;
    const auto tasks = std::filesystem::path("/proc") / std::to_string(parent) / "task";
    // With an error code, a missing task folder gives an empty range, so the answer is empty.
    for (const auto& task : std::filesystem::directory_iterator(tasks, failed)) {
        std::ifstream list(task.path() / "children");
        pid_t child = 0;
        while (list >> child) {
            std::error_code unreadable;
            const auto exe = std::filesystem::read_symlink(
                std::filesystem::path("/proc") / std::to_string(child) / "exe", unreadable);
            if (!unreadable) found[exe.filename().string()] = child;
        }
    }
    return found;
}

void ChildProgram::writeLine(const std::string& line) {
    writeAll(input_.get(), line + "\n");
}

void ChildProgram::closeInput() {
    input_.reset();
}

// Waits while the stream is paused, reads outside the lock so waiters are not held up, and treats
// a read that throws like the end of the stream.
void ChildProgram::drain(FileDescriptor from, Stream& into) {
    std::array<std::uint8_t, 4096> buffer{};
    while (true) {
        {
            std::unique_lock guard(lock_);
            // While paused the pipe is not read, so the program blocks once the pipe is full.
            changed_.wait(guard, [&] { return !into.paused; });
        }
        std::size_t count = 0;
        try {
            count = readSome(from, buffer);
        } catch (const std::exception&) {
        }
        const std::lock_guard guard(lock_);
        if (count == 0) {
            into.ended = true;
            changed_.notify_all();
            return;
        }
        // Appends under the lock, then wakes every waiter so that it can recheck its condition.
        into.text.append(buffer.begin(), buffer.begin() + static_cast<long>(count));
        changed_.notify_all();
    }
}

// Wakes a paused drain so that it sees the new state.
void ChildProgram::readOutput(bool reading) {
    {
        const std::lock_guard guard(lock_);
        output_.paused = !reading;
    }
    changed_.notify_all();
}

// Searches from taken, the offset just past the last line returned. With text "a\nb" and taken 0,
// the answer is "a" and taken becomes 2. After that, "b" without a line feed gives none, both on
// timeout and once output ended.
std::optional<std::string> ChildProgram::outputLine(Duration bound) {
    std::unique_lock guard(lock_);
    std::size_t end = std::string::npos;
    changed_.wait_for(guard, bound, [&] {
        end = output_.text.find('\n', output_.taken);
        return end != std::string::npos || output_.ended;
    });
    if (end == std::string::npos) return std::nullopt;
    std::string line = output_.text.substr(output_.taken, end - output_.taken);
    output_.taken = end + 1;
    return line;
}

// Waits until the text appears with a line feed somewhere after it (its line is complete), or
// until error ended. Afterwards it is true only when the text is present, so on end a match
// without a line feed still counts.
bool ChildProgram::awaitError(const std::string& text, Duration bound) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, bound, [&] {
        const auto found = errors_.text.find(text);
        return (found != std::string::npos &&
                errors_.text.find('\n', found) != std::string::npos) ||
               errors_.ended;
    }) && errors_.text.find(text) != std::string::npos;
}

std::string ChildProgram::errors() {
    const std::lock_guard guard(lock_);
    return errors_.text;
}

std::string ChildProgram::allErrors(Duration bound) {
    std::unique_lock guard(lock_);
    // On timeout this returns whatever was read by then.
    changed_.wait_for(guard, bound, [&] { return errors_.ended; });
    return errors_.text;
}

// Waits up to the bound by polling the descriptor from openProcess, then reaps with waitpid. A
// poll that does not report one ready descriptor answers none.
std::optional<int> ChildProgram::exitStatus(Duration bound) {
    if (pid_ <= 0) return std::nullopt;
    const FileDescriptor process = openProcess(pid_);
    pollfd watched{process.get(), POLLIN, 0};
    // The bound is truncated to whole milliseconds for poll.
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count();
    if (::poll(&watched, 1, static_cast<int>(milliseconds)) != 1) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    // Cleared so that neither this nor the destructor touches a reaped pid.
    pid_ = 0;
    // A program that did not exit normally, such as one ended by a signal, gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kavri::testing
