/*
 * Resolves a program name at an engine revision to a file in the program folder. It first scans
 * every module of that revision for files whose last path part equals the name, then checks on
 * disk that the chosen file is an executable regular file whose digest is the listed one. Not
 * being listed and failing the disk check raise different errors.
 */
#include "inference/runtime/AcceleratorModuleRuntime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/RuntimeProgramIntegrity.hpp"

namespace kavri {

namespace fs = std::filesystem;

namespace {

// Only the text after the final slash counts, so "bin/whisper-cli" matches "whisper-cli"; a path
// without a slash is compared whole.
std::string_view lastPart(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// stat follows symbolic links, so a link to a regular file passes; access with X_OK asks about
// this process's execute permission.
bool isExecutableFile(const fs::path& file) {
    struct stat facts {};
    return ::stat(file.c_str(), &facts) == 0 && S_ISREG(facts.st_mode) &&
           ::access(file.c_str(), X_OK) == 0;
}

}  // namespace

AcceleratorProgramNotListed::AcceleratorProgramNotListed(std::string program, std::string revision)
    : KavriError("AcceleratorProgramNotListed", "KavriInference.AcceleratorProgramNotListed", 0,
                 "no accelerator module lists the program " + program + " at revision " + revision),
      program_(std::move(program)),
      revision_(std::move(revision)) {}

AcceleratorModuleRuntime::AcceleratorModuleRuntime(fs::path directory,
                                                   std::vector<AcceleratorModule> modules)
    : directory_(std::move(directory)), modules_(std::move(modules)) {}

fs::path AcceleratorModuleRuntime::executable(const std::string& named,
                                              const std::string& revision) const {
    const AcceleratorModuleFile* found = nullptr;
    for (const auto& module : modules_) {
        if (module.engineRevision() != revision) continue;
        for (const auto& file : module.files()) {
            // There is no break, so a later file or a later module overwrites found and the last
            // listing in laying order wins.
            if (lastPart(file.path()) == named) found = &file;
        }
    }
    if (found == nullptr) throw AcceleratorProgramNotListed(named, revision);
    const auto location = directory_ / found->path();
    if (!isExecutableFile(location) ||
        !RuntimeProgramIntegrity::digestHolds(location, found->sha256())) {
        throw PrivateBetaOperationError::invalidValue();
    }
    return location;
}

}  // namespace kavri
