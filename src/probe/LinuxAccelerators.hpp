#pragma once
// How the Linux programs assemble accelerator modules: this computer's module texts, the layout
// that copies module files into program folders, the inference program's assembly and the lock
// that keeps two assemblies of one state folder from laying at once.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "inference/runtime/AcceleratorAssembly.hpp"

namespace kavri {

// Places each file as a copy (a temporary file beside the target, renamed over it): mode 0700
// for the engines' program files, the only files beside which runtime libraries lie, 0600 for
// every other file. Linux module builds are static or find their libraries through an RPATH of
// $ORIGIN, so the assemblies made here name no runtime libraries. Any thread.
class LinuxAcceleratorLayout final : public AcceleratorLayout {
  public:
    using Programs = std::set<std::string, std::less<>>;

    // programs: the file names of the engines' programs.
    explicit LinuxAcceleratorLayout(Programs programs);

    // True when the path's last part is one of the programs.
    bool needsRuntimeLibraries(const std::string& relativePath) override;
    // Throws SystemError.
    void place(const std::filesystem::path& source, const std::filesystem::path& target,
               bool needsRuntimeLibraries) override;

  private:
    Programs programs_;
};

struct LinuxAccelerators {
    // The module texts of this computer: the operating system, and the kernel's machine name
    // ("x86_64", "aarch64") as the architecture.
    static constexpr std::string_view operatingSystem = "linux";
    static std::string architecture();

    // The lock file held around an assembly, in the assembly's state folder.
    static constexpr std::string_view lockFileName = "accelerators-assembly.lock";
    // The folder of the application-support root below which modules are installed.
    static constexpr std::string_view modulesFolderName = "Accelerators";
    static constexpr std::string_view inferenceProgram = "kavri-inference";

    // The file names of every local engine's programs.
    static LinuxAcceleratorLayout::Programs enginePrograms();
    // This build's version: appVersion of the project's version and the source revision.
    static std::optional<std::string> appVersion();
    // version + "+" + build; none when either is empty.
    static std::optional<std::string> appVersion(std::string_view version, std::string_view build);

    // The inference program's assembly: modules below modulesRoot, its state folder the folder
    // "engines-kavri-inference" of state, devices from probe, the layout over enginePrograms(),
    // the engine starter of Linux, the private workspace root, no runtime libraries.
    static AcceleratorAssembly assembly(const std::filesystem::path& modulesRoot,
                                        const std::filesystem::path& state,
                                        std::shared_ptr<const HardwareProbe> probe);

    // assembly.assemble() while holding the exclusive lock file in its state folder (made
    // owner-only when missing), waiting as long as another holds it. Throws what assemble
    // throws, or the folder's or the lock's error before anything is laid.
    static AcceleratorAssembly::Engines assembleExclusively(const AcceleratorAssembly& assembly);
};

}  // namespace kavri
