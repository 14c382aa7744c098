#pragma once
// How the runner starts an engine program and drives it once started: the starter gives the
// program's exact environment and the null device and starts one program; the started program
// answers how it ended and can be ended, suspended and resumed. PosixRuntimeProcessStarter is
// the implementation over SpawnedProgram.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "backend/host/CompanionHostPrimitives.hpp"
#include "inference/runtime/RuntimeProcessRunning.hpp"
#include "platform/system/FileDescriptor.hpp"
#include "platform/system/SpawnedProgram.hpp"

namespace kavri {

using RuntimeEnvironment = std::map<std::string, std::string>;

// The crash rule and the engine environment, shared by every starter and the runner.
struct RuntimeEngineProgram {
    // Whether a program ended on a fault: killed by SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE or
    // SIGTRAP. An exit with any code, or an end by SIGTERM or SIGKILL, is no fault.
    static bool faulted(const ProgramEnd& end) noexcept;
    // Exactly "PATH" = "/usr/bin:/bin", and with a shader cache folder "XDG_CACHE_HOME" = its
    // path; the folder is made 0700 with its missing parents when nothing stands at its path.
    // Throws the folder's failure (SystemError, CompanionBackendError). Any thread.
    static RuntimeEnvironment environment(const std::optional<std::filesystem::path>& shaderCache);
};

// One started program. Every member may be called from any thread.
class RuntimeStartedProcess {
  public:
    virtual ~RuntimeStartedProcess() = default;
    virtual ProcessID processIdentifier() const = 0;
    // The exit code, or the number of the signal that ended the program; 0 before the end.
    virtual std::int32_t terminationStatus() const = 0;
    // Whether the program ended on a fault; false before the end.
    virtual bool faulted() const = 0;
    // Asks the program to end (SIGTERM to its group, which it may catch).
    virtual void terminate() = 0;
    // Ends the program at once (SIGKILL to its group).
    virtual void forceEnd() = 0;
    // Stops the program until resumed; false when this starter does not suspend programs or the
    // system refused. Never throws.
    virtual bool suspend() = 0;
    // Lets a suspended program run again; false in the same cases. Never throws.
    virtual bool resume() = 0;
};

class RuntimeProcessStarting {
  public:
    using Ended = std::function<void()>;

    virtual ~RuntimeProcessStarting() = default;
    // The complete environment of an engine program; RuntimeEngineProgram::environment unless
    // a starter gives its own. Throws.
    virtual RuntimeEnvironment environment(
        const std::optional<std::filesystem::path>& shaderCache) const;
    // The platform's transformation of standard output; unchanged unless a starter gives one.
    virtual std::string programOutput(std::string bytes) const;
    // Starts the program; ended is called exactly once, from any thread, when it has ended.
    // Throws when the program cannot be started; ended is then never called.
    virtual std::unique_ptr<RuntimeStartedProcess> start(const RuntimeProcessRequest& request,
                                                         Ended ended) const = 0;
    // A descriptor on /dev/null (for writing or for reading) unless a starter gives its own.
    // Throws SystemError.
    virtual FileDescriptor nullDevice(bool forWriting) const;
};

// How much processor a started program may take from the person's own work.
enum class RuntimeQualityOfService {
    utility,        // background work: the program runs at nice value 19
    userInitiated,  // the program keeps this program's priority
};

// The starter over posix_spawn: each program in a process group of its own, which is killed once
// the program has ended (so nothing it left behind outlives it), with exactly the request's
// arguments and environment, standard input from nullDevice(false), every other
// descriptor closed. Holds no mutable state; any thread, several starts at once.
class PosixRuntimeProcessStarter final : public RuntimeProcessStarting {
  public:
    using Started = std::function<void(ProcessID)>;
    using FaultRule = std::function<bool(const ProgramEnd&)>;
    using EnvironmentHook =
        std::function<RuntimeEnvironment(const std::optional<std::filesystem::path>& shaderCache)>;
    using OutputHook = std::function<std::string(std::string bytes)>;
    using NullDeviceHook = std::function<FileDescriptor(bool forWriting)>;

    struct Settings {
        // Whether suspend() and resume() act at all.
        bool suspends = true;
        // The crash rule; RuntimeEngineProgram::faulted when empty.
        FaultRule faulted;
        EnvironmentHook environment;
        OutputHook programOutput;
        NullDeviceHook nullDevice;
        RuntimeQualityOfService qualityOfService = RuntimeQualityOfService::utility;
        // Called with the new program's pid right after a successful start (after the quality
        // of service is applied), before start returns.
        Started started;
    };

    explicit PosixRuntimeProcessStarter(Settings settings);

    RuntimeEnvironment environment(
        const std::optional<std::filesystem::path>& shaderCache) const override;
    std::string programOutput(std::string bytes) const override;
    FileDescriptor nullDevice(bool forWriting) const override;

    // Throws PrivateBetaOperationError::invalidValue for an argument or environment text
    // holding a NUL byte (or a variable name that is empty or holds "="), SystemError when the
    // null device cannot be opened or the program cannot be started (ENOENT, EACCES, ...).
    std::unique_ptr<RuntimeStartedProcess> start(const RuntimeProcessRequest& request,
                                                 Ended ended) const override;

    const Settings& settings() const noexcept { return settings_; }

  private:
    Settings settings_;
};

}  // namespace kavri
