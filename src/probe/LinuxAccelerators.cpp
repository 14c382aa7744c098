/*
 * Supplies the Linux pieces that AcceleratorAssembly takes: the machine architecture from uname,
 * the set of engine program names, the version text, and a layout that copies files with
 * owner-only modes. assembleExclusively first creates the owner-only state directory. It then
 * polls a lock file inside it every 10 ms until the lock is held, and assembles only while holding
 * it, so callers that use this function never assemble into the same state at once.
 */
#include "probe/LinuxAccelerators.hpp"

#include <sys/utsname.h>

#include <chrono>
#include <thread>

#include "backend/host/CompanionHost.hpp"
#include "backend/host/FileSecurity.hpp"
#include "inference/engines/LlamaCppOutlineEngine.hpp"
#include "inference/engines/MlxParakeetEngine.hpp"
#include "inference/engines/NemotronSpeakerIdentificationEngine.hpp"
#include "inference/engines/SherpaLanguageIdentifier.hpp"
#include "inference/engines/SherpaParakeetEngine.hpp"
#include "inference/engines/SherpaSpeakerIdentificationEngine.hpp"
#include "inference/engines/WhisperCppEngine.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/BuildVersion.hpp"
#include "platform/system/FileCopy.hpp"
#include "probe/LinuxRuntime.hpp"

namespace kavri {

namespace fs = std::filesystem;

namespace {

// Files matched as programs get owner read, write and execute; all other files get owner read and
// write only.
constexpr mode_t programMode = 0700;
constexpr mode_t fileMode = 0600;
constexpr auto lockRetryInterval = std::chrono::milliseconds(10);

}  // namespace

LinuxAcceleratorLayout::LinuxAcceleratorLayout(Programs programs)
    : programs_(std::move(programs)) {}

bool LinuxAcceleratorLayout::needsRuntimeLibraries(const std::string& relativePath) {
    // Only the last path component is looked up: "bin/whisper-cli" is matched as "whisper-cli",
    // and a path without a slash is matched whole.
    const auto slash = relativePath.rfind('/');
    return programs_.contains(slash == std::string::npos
                                  ? std::string_view(relativePath)
                                  : std::string_view(relativePath).substr(slash + 1));
}

void LinuxAcceleratorLayout::place(const fs::path& source, const fs::path& target,
                                   bool needsRuntimeLibraries) {
    // The flag picks the mode, so a program file is copied executable and every other file is not.
    FileCopy::replace(source, target, needsRuntimeLibraries ? programMode : fileMode);
}

std::string LinuxAccelerators::architecture() {
    struct utsname names {};
    // On failure this throws with the system error rather than returning an empty name.
    if (::uname(&names) != 0) SystemError::throwLast("read the machine name");
    return names.machine;
}

LinuxAcceleratorLayout::Programs LinuxAccelerators::enginePrograms() {
    // Both helper executables of some engines are listed, the tokenizer and the embedding program,
    // so they are also placed executable.
    const std::string_view names[] = {
        WhisperCppEngine::executableName,
        LlamaCppOutlineEngine::executableName,
        LlamaCppOutlineEngine::tokenizerName,
        SherpaParakeetEngine::program,
        SherpaSpeakerIdentificationEngine::executableName,
        SherpaSpeakerIdentificationEngine::embedExecutableName,
        SherpaLanguageIdentifier::executableName,
        NemotronSpeakerIdentificationEngine::executableName,
        MlxParakeetEngine::program,
    };
    return {std::begin(names), std::end(names)};
}

std::optional<std::string> LinuxAccelerators::appVersion() {
    return appVersion(BuildVersion::projectVersion(), BuildVersion::revision());
}

std::optional<std::string> LinuxAccelerators::appVersion(std::string_view version,
                                                         std::string_view build) {
    // An empty version or build gives none rather than a lone "+"; "1.2.0" and "abc" give
    // "1.2.0+abc".
    if (version.empty() || build.empty()) return std::nullopt;
    return std::string(version) + "+" + std::string(build);
}

AcceleratorAssembly LinuxAccelerators::assembly(const fs::path& modulesRoot, const fs::path& state,
                                                std::shared_ptr<const HardwareProbe> probe) {
    // The starter lives as long as the program; the pointer owns nothing.
    std::shared_ptr<const RuntimeProcessStarting> starter(std::shared_ptr<void>{},
                                                          &LinuxRuntime::starter());
    return AcceleratorAssembly(modulesRoot,
                               AcceleratorAssembly::programFolder(inferenceProgram, state),
                               std::move(probe), std::string(operatingSystem), architecture(),
                               std::make_shared<LinuxAcceleratorLayout>(enginePrograms()),
                               std::move(starter), std::nullopt, appVersion(), {});
}

AcceleratorAssembly::Engines LinuxAccelerators::assembleExclusively(
    const AcceleratorAssembly& assembly) {
    // The directory must exist before locking because the lock file lives inside it.
    FileSecurity::createOwnerOnlyDirectory(assembly.stateDirectory(), true);
    const auto lockFile = assembly.stateDirectory() / lockFileName;
    for (;;) {
        // held stays in scope through assemble, so the lock covers the whole assembly, also when
        // assemble throws.
        if (auto held = CompanionHost::primitives()->tryLock(lockFile, true)) {
            return assembly.assemble();  // the lock is given back as held goes
        }
        // There is no limit on waiting; the loop polls until the lock is free.
        std::this_thread::sleep_for(lockRetryInterval);
    }
}

}  // namespace kavri
