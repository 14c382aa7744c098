#include "platform/system/SpawnedProgram.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "platform/errors/SystemError.hpp"
#include "platform/system/PeerIdentity.hpp"

namespace kavri {

namespace {

constexpr const char* startAttempt = "start a program";

bool holdsNul(const std::string& text) noexcept {
    return text.find('\0') != std::string::npos;
}

// The C string arrays of posix_spawn; they point into the owned strings.
struct SpawnTexts {
    std::vector<std::string> environmentLines;
    std::vector<char*> argumentPointers;
    std::vector<char*> environmentPointers;

    explicit SpawnTexts(const SpawnRequest& request) {
        argumentPointers.push_back(const_cast<char*>(request.executable.c_str()));
        for (const auto& argument : request.arguments) {
            argumentPointers.push_back(const_cast<char*>(argument.c_str()));
        }
        argumentPointers.push_back(nullptr);
        environmentLines.reserve(request.environment.size());
        for (const auto& [name, value] : request.environment) {
            environmentLines.push_back(name + "=" + value);
        }
        for (auto& line : environmentLines) environmentPointers.push_back(line.data());
        environmentPointers.push_back(nullptr);
    }
};

void check(int result) {
    if (result != 0) throw SystemError(startAttempt, result);
}

// The spawn's attributes and file actions, destroyed with the value.
class SpawnSetup {
  public:
    explicit SpawnSetup(const SpawnRequest& request) {
        check(::posix_spawnattr_init(&attributes_));
        attributesMade_ = true;
        check(::posix_spawn_file_actions_init(&actions_));
        actionsMade_ = true;
        configureAttributes();
        configureActions(request);
    }
    ~SpawnSetup() {
        if (actionsMade_) ::posix_spawn_file_actions_destroy(&actions_);
        if (attributesMade_) ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    const posix_spawnattr_t* attributes() const { return &attributes_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }

  private:
    void configureAttributes() {
        // Every bit set, also those of the C library's own real-time signals, which sigfillset
        // leaves out and which the spawn would otherwise hand on ignored.
        sigset_t everySignal;
        std::memset(&everySignal, 0xff, sizeof everySignal);
        sigset_t noSignal;
        ::sigemptyset(&noSignal);
        check(::posix_spawnattr_setsigdefault(&attributes_, &everySignal));
        check(::posix_spawnattr_setsigmask(&attributes_, &noSignal));
        check(::posix_spawnattr_setpgroup(&attributes_, 0));
        const short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP;
        check(::posix_spawnattr_setflags(&attributes_, flags));
    }

    void configureActions(const SpawnRequest& request) {
        stream(STDIN_FILENO, request.standardInput, O_RDONLY);
        stream(STDOUT_FILENO, request.standardOutput, O_WRONLY);
        stream(STDERR_FILENO, request.standardError, O_WRONLY);
        if (!request.directory.empty()) {
            check(::posix_spawn_file_actions_addchdir_np(&actions_, request.directory.c_str()));
        }
        check(::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1));
    }

    void stream(int target, int source, int nullDeviceFlags) {
        if (source < 0) {
            check(::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null",
                                                     nullDeviceFlags, 0));
        } else {
            check(::posix_spawn_file_actions_adddup2(&actions_, source, target));
        }
    }

    posix_spawnattr_t attributes_{};
    posix_spawn_file_actions_t actions_{};
    bool attributesMade_ = false;
    bool actionsMade_ = false;
};

// Ends and reaps a program that was started but cannot be watched.
void killAndReap(pid_t pid) noexcept {
    ::kill(-pid, SIGKILL);
    int status = 0;
    retryingInterrupted([&] { return ::waitpid(pid, &status, 0); });
}

ProgramEnd endOf(int status) {
    if (WIFSIGNALED(status)) return ProgramEnd{true, WTERMSIG(status)};
    return ProgramEnd{false, WEXITSTATUS(status)};
}

}  // namespace

bool SpawnRequest::textsAreWhole() const noexcept {
    if (holdsNul(executable.native()) || holdsNul(directory.native())) return false;
    for (const auto& argument : arguments) {
        if (holdsNul(argument)) return false;
    }
    for (const auto& [name, value] : environment) {
        if (name.empty() || name.find('=') != std::string::npos || holdsNul(name) ||
            holdsNul(value)) {
            return false;
        }
    }
    return true;
}

std::unique_ptr<SpawnedProgram> SpawnedProgram::start(const SpawnRequest& request, Ended ended) {
    if (!request.textsAreWhole()) throw SystemError(startAttempt, EINVAL);
    const SpawnSetup setup(request);
    SpawnTexts texts(request);
    pid_t pid = 0;
    check(::posix_spawn(&pid, request.executable.c_str(), setup.actions(), setup.attributes(),
                        texts.argumentPointers.data(), texts.environmentPointers.data()));
    // Nothing else reaps this child, so its pid still names it here.
    FileDescriptor pidfd = openProcess(pid);
    if (!pidfd) {
        const int failure = errno;
        killAndReap(pid);
        throw SystemError(startAttempt, failure);
    }
    std::unique_ptr<SpawnedProgram> program(
        new SpawnedProgram(pid, std::move(pidfd), request.endsGroupWithProgram));
    try {
        program->waiter_ =
            std::thread([raw = program.get(), ended = std::move(ended)] { raw->watch(ended); });
    } catch (const std::system_error& failure) {
        killAndReap(pid);
        program->end_ = ProgramEnd{true, SIGKILL};  // the destructor has nothing left to end
        throw SystemError(startAttempt, failure.code().value());
    }
    return program;
}

SpawnedProgram::SpawnedProgram(pid_t pid, FileDescriptor pidfd, bool endsGroup)
    : pid_(pid), endsGroup_(endsGroup), pidfd_(std::move(pidfd)) {}

SpawnedProgram::~SpawnedProgram() {
    if (waiter_.get_id() == std::this_thread::get_id()) {
        waiter_.detach();  // inside ended: the program has been reaped
        return;
    }
    signalGroup(SIGKILL);
    if (waiter_.joinable()) waiter_.join();
}

bool SpawnedProgram::signalGroup(int signal) noexcept {
    const std::lock_guard guard(lock_);
    if (end_) return false;
    return ::kill(-pid_, signal) == 0;
}

std::optional<ProgramEnd> SpawnedProgram::end() const {
    const std::lock_guard guard(lock_);
    return end_;
}

ProgramEnd SpawnedProgram::waitForEnd() const {
    std::unique_lock guard(lock_);
    reaped_.wait(guard, [&] { return end_.has_value(); });
    return *end_;
}

void SpawnedProgram::watch(const Ended& ended) {
    pollfd watched{pidfd_.get(), POLLIN, 0};
    while (!reapIfEnded()) {
        retryingInterrupted([&] { return ::poll(&watched, 1, -1); });
    }
    if (ended) ended(*end());
}

// Reaps the program when it has ended, under the lock, so that no signal can be sent to its
// group after its pid has been given up.
bool SpawnedProgram::reapIfEnded() {
    const std::lock_guard guard(lock_);
    // The unreaped program keeps its group's id from being reused, so the kill reaches only
    // what is left of its own group.
    if (endsGroup_ && hasEnded()) ::kill(-pid_, SIGKILL);
    int status = 0;
    const pid_t reaped = retryingInterrupted([&] { return ::waitpid(pid_, &status, WNOHANG); });
    if (reaped == 0) return false;
    // ECHILD (someone else reaped it against the rules) still ends the watch.
    end_ = reaped == pid_ ? endOf(status) : ProgramEnd{true, SIGKILL};
    reaped_.notify_all();
    return true;
}

// Whether the program has ended, leaving it unreaped.
bool SpawnedProgram::hasEnded() const noexcept {
    siginfo_t info{};
    const int waited = retryingInterrupted([&] {
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    });
    return waited == 0 && info.si_pid == pid_;
}

}  // namespace kavri
