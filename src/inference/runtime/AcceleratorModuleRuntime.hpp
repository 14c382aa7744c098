#pragma once
// Finding an engine's programs among the accelerator modules laid into its program folder: a
// program is handed out only when a module of the engine's revision lists it, its file is
// executable by this process and its SHA-256 is the one the module lists. Plain value; any
// thread.

#include <filesystem>
#include <string>
#include <vector>

#include "inference/runtime/AcceleratorModule.hpp"
#include "inference/runtime/BundledRuntime.hpp"
#include "platform/errors/KavriError.hpp"

namespace kavri {

// No assembled module of the revision lists the program.
class AcceleratorProgramNotListed : public KavriError {
  public:
    // The description is "no accelerator module lists the program " + program + " at revision "
    // + revision.
    AcceleratorProgramNotListed(std::string program, std::string revision);

    const std::string& program() const noexcept { return program_; }
    const std::string& revision() const noexcept { return revision_; }
    bool operator==(const AcceleratorProgramNotListed& other) const noexcept {
        return program_ == other.program_ && revision_ == other.revision_;
    }

  private:
    std::string program_;
    std::string revision_;
};

class AcceleratorModuleRuntime final : public RuntimeLocating {
  public:
    // directory: the engine's program folder; modules: those laid into it, in laying order.
    AcceleratorModuleRuntime(std::filesystem::path directory,
                             std::vector<AcceleratorModule> modules);

    // The file of named listed by the last module of revision that lists a file of that name
    // (its last such file). Throws AcceleratorProgramNotListed when none lists it, and
    // PrivateBetaOperationError::invalidValue when the file is missing, not executable or not
    // of the listed digest.
    std::filesystem::path executable(const std::string& named,
                                     const std::string& revision) const override;

    const std::filesystem::path& directory() const noexcept { return directory_; }
    const std::vector<AcceleratorModule>& modules() const noexcept { return modules_; }

  private:
    std::filesystem::path directory_;
    std::vector<AcceleratorModule> modules_;
};

}  // namespace kavri
