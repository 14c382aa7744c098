/*
 * Starts engine programs through SpawnedProgram and wraps each one as a RuntimeStartedProcess.
 * start rejects texts with a NUL byte, gives the child /dev/null as standard input, spawns it into
 * its own process group and then applies the quality-of-service nice value. It calls the started
 * hook last, before returning. Settings hooks replace the environment, output transform, null
 * device and fault rule, and an empty hook falls back to the default behaviour. StartedProgram
 * sends every signal to the whole group and holds the fault rule for its end.
 */
#include "inference/runtime/RuntimeProcessStarting.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <optional>

#include "backend/host/FileSecurity.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "logging/KavriLog.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/ProcessPriority.hpp"

namespace kavri {

namespace {

// The signals of a fault, by name: their numbers differ between systems.
constexpr std::array faultSignals = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};

// The nice value each quality of service sets; none keeps this program's priority.
std::optional<int> niceValue(RuntimeQualityOfService quality) {
    // utility lowers the group to ProcessPriority::lowest (nice 19 in the tests), while
    // userInitiated leaves the inherited priority as it is.
    switch (quality) {
        case RuntimeQualityOfService::utility:
            return ProcessPriority::lowest;
        case RuntimeQualityOfService::userInitiated:
            return std::nullopt;
    }
    // Reached only by a value outside the enumerators; priority is then left unchanged.
    return std::nullopt;
}

// Created before the spawn so that attach can store the program once SpawnedProgram::start
// returns. Every member after that dereferences program_, so it must be called only after a
// successful attach.
class StartedProgram final : public RuntimeStartedProcess {
  public:
    StartedProgram(bool suspends, PosixRuntimeProcessStarter::FaultRule faultRule)
        : suspends_(suspends), faultRule_(std::move(faultRule)) {}

    void attach(std::unique_ptr<SpawnedProgram> program) { program_ = std::move(program); }

    ProcessID processIdentifier() const override { return program_->pid(); }
    // 0 until the end is known; after that it is the exit code or the signal number, as ProgramEnd
    // holds it.
    std::int32_t terminationStatus() const override {
        const auto end = program_->end();
        return end ? end->status : 0;
    }
    bool faulted() const override {
        const auto end = program_->end();
        return end && faultRule_(*end);
    }
    void terminate() override { program_->signalGroup(SIGTERM); }
    void forceEnd() override {
        // A stopped program ends on SIGKILL as well; SIGCONT spares nothing.
        program_->signalGroup(SIGKILL);
    }
    // When suspends_ is false, the short-circuit sends no signal and returns false. Otherwise it
    // returns what signalGroup reports, which is false for a group that has already ended, as the
    // tests show.
    bool suspend() override { return suspends_ && program_->signalGroup(SIGSTOP); }
    bool resume() override { return suspends_ && program_->signalGroup(SIGCONT); }

  private:
    const bool suspends_;
    const PosixRuntimeProcessStarter::FaultRule faultRule_;
    std::unique_ptr<SpawnedProgram> program_;
};

}  // namespace

// Both conditions are required: an exit with code 11 has signalled false and is no fault, even
// where SIGSEGV is 11.
bool RuntimeEngineProgram::faulted(const ProgramEnd& end) noexcept {
    return end.signalled &&
           std::find(faultSignals.begin(), faultSignals.end(), end.status) != faultSignals.end();
}

RuntimeEnvironment RuntimeEngineProgram::environment(
    const std::optional<std::filesystem::path>& shaderCache) {
    RuntimeEnvironment environment{{"PATH", "/usr/bin:/bin"}};
    if (shaderCache) {
        std::error_code failure;
        // symlink_status does not follow links, so a symbolic link, even a dangling one, counts as
        // existing and is used as it is. The error code is not checked, so a failed lookup falls
        // through to the create call.
        const auto status = std::filesystem::symlink_status(*shaderCache, failure);
        if (!std::filesystem::exists(status)) {
            // Only a path with nothing on it is created; an existing folder keeps its mode, as the
            // 0755 test shows.
            FileSecurity::createOwnerOnlyDirectory(*shaderCache, true);
        }
        environment.insert_or_assign("XDG_CACHE_HOME", shaderCache->native());
    }
    return environment;
}

RuntimeEnvironment RuntimeProcessStarting::environment(
    const std::optional<std::filesystem::path>& shaderCache) const {
    return RuntimeEngineProgram::environment(shaderCache);
}

std::string RuntimeProcessStarting::programOutput(std::string bytes) const {
    return bytes;
}

FileDescriptor RuntimeProcessStarting::nullDevice(bool forWriting) const {
    FileDescriptor device = FileDescriptor::open("/dev/null", forWriting ? O_WRONLY : O_RDONLY);
    if (!device) SystemError::throwLast("open the null device");
    return device;
}

// Filling in the default here means StartedProgram always holds a callable fault rule.
PosixRuntimeProcessStarter::PosixRuntimeProcessStarter(Settings settings)
    : settings_(std::move(settings)) {
    if (!settings_.faulted) settings_.faulted = RuntimeEngineProgram::faulted;
}

RuntimeEnvironment PosixRuntimeProcessStarter::environment(
    const std::optional<std::filesystem::path>& shaderCache) const {
    if (settings_.environment) return settings_.environment(shaderCache);
    return RuntimeProcessStarting::environment(shaderCache);
}

std::string PosixRuntimeProcessStarter::programOutput(std::string bytes) const {
    if (settings_.programOutput) return settings_.programOutput(std::move(bytes));
    return bytes;
}

FileDescriptor PosixRuntimeProcessStarter::nullDevice(bool forWriting) const {
    if (settings_.nullDevice) return settings_.nullDevice(forWriting);
    return RuntimeProcessStarting::nullDevice(forWriting);
}

// The order of steps matters. Texts are validated before the null device is opened or anything is
// spawned, so a refused start calls neither hook. Priority is set after the spawn because it needs
// the pid, and the started hook runs last.
std::unique_ptr<RuntimeStartedProcess> PosixRuntimeProcessStarter::start(
    const RuntimeProcessRequest& request, Ended ended) const {
    SpawnRequest spawn;
    spawn.executable = request.executable;
    spawn.arguments = request.arguments;
    spawn.environment = request.environment;
    spawn.directory = request.directory;
    // Helpers an engine program leaves behind do not outlive its run.
    spawn.endsGroupWithProgram = true;
    // A text the program would receive cut short, or that would name another variable.
    if (!spawn.textsAreWhole()) throw PrivateBetaOperationError::invalidValue();
    // Kept open until start returns, so the descriptor is still valid while the spawn runs.
    const FileDescriptor input = nullDevice(false);
    spawn.standardInput = input.get();
    spawn.standardOutput = request.standardOutput;
    spawn.standardError = request.standardError;
    auto started = std::make_unique<StartedProgram>(settings_.suspends, settings_.faulted);
    // Adapts the caller's parameterless ended hook to SpawnedProgram's callback, ignoring the
    // ProgramEnd and skipping an empty hook.
    started->attach(SpawnedProgram::start(spawn, [ended = std::move(ended)](const ProgramEnd&) {
        if (ended) ended();
    }));
    const auto pid = started->processIdentifier();
    // Applied to the whole group, so helpers the program starts later inherit the lowered
    // priority.
    if (const auto nice = niceValue(settings_.qualityOfService)) {
        try {
            ProcessPriority::setForGroup(pid, *nice);
        } catch (const SystemError& error) {
            // A program that already ended has no priority left to set.
            if (error.errorNumber() != ESRCH) {
                KavriLog::warning("engines", "a started program's priority could not be set",
                                  error);
            }
        }
    }
    if (settings_.started) settings_.started(pid);
    return started;
}

}  // namespace kavri
