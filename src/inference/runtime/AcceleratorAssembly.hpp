#pragma once
// Assembling the installed accelerator modules: each call reads and verifies the modules anew,
// lets the selection store choose one module per engine for this computer's devices, and lays
// each chosen engine's modules (its CPU modules, then the chosen GPU module) into its own
// program folder, stateDirectory/"accelerators"/engine. A laid folder holds exactly the modules'
// files, the runtime libraries beside every program, the folders on the way and nothing else;
// a file already in place with the right size and digest is left alone. Links are never
// followed: a link in the folder is removed as a link.
//
// The assembly is a plain value; its state lives on disk. Laying takes no lock: two layings of
// one state folder must not overlap (the programs that assemble hold their own lock around
// assemble()). assemble() runs on the caller's thread.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inference/runtime/AcceleratorSelectionStore.hpp"
#include "inference/runtime/InstalledAcceleratorModule.hpp"
#include "inference/runtime/RuntimeProcessStarting.hpp"
#include "inference/score/HardwareProbe.hpp"
#include "platform/errors/KavriError.hpp"

namespace kavri {

// Places single files into program folders; supplied by the program that assembles.
class AcceleratorLayout {
  public:
    virtual ~AcceleratorLayout() = default;
    // Whether the runtime libraries must lie beside the file at relativePath ("/" between its
    // parts) of a program folder; the same answer for the same path within one laying. A file
    // answered yes must afterwards be startable as a program.
    virtual bool needsRuntimeLibraries(const std::string& relativePath) = 0;
    // Places source's bytes at target; the target's folder exists owner-only and nothing stands
    // at target. Throws when the file cannot be placed.
    virtual void place(const std::filesystem::path& source, const std::filesystem::path& target,
                       bool needsRuntimeLibraries) = 0;
};

// A configured runtime library could not be read.
class RuntimeLibraryMissing : public KavriError {
  public:
    // The description is "the runtime library " + library's name + " is missing from " + the
    // path of its folder.
    explicit RuntimeLibraryMissing(std::filesystem::path library);

    const std::filesystem::path& library() const noexcept { return library_; }

  private:
    std::filesystem::path library_;
};

// One engine laid out and ready to run.
struct AssembledEngine {
    AcceleratorChoice choice;
    // stateDirectory/"accelerators"/engine, the engine's program folder.
    std::filesystem::path folder;
    // The manifests laid into the folder, in laying order: the CPU modules, then the chosen one.
    std::vector<AcceleratorModule> modules;

    bool operator==(const AssembledEngine&) const = default;
};

class AcceleratorAssembly {
  public:
    using Engines = std::map<std::string, AssembledEngine, std::less<>>;

    // Stores the values; the selection store works over stateDirectory with appVersion and the
    // system clock. starter and workspaceRoot are carried for the engine hosts made over the
    // assembly (none: the private workspace root).
    AcceleratorAssembly(std::filesystem::path modulesRoot, std::filesystem::path stateDirectory,
                        std::shared_ptr<const HardwareProbe> probe, std::string operatingSystem,
                        std::string architecture, std::shared_ptr<AcceleratorLayout> layout,
                        std::shared_ptr<const RuntimeProcessStarting> starter,
                        std::optional<std::filesystem::path> workspaceRoot,
                        std::optional<std::string> appVersion,
                        std::vector<std::filesystem::path> runtimeLibraries);

    const std::filesystem::path& modulesRoot() const noexcept { return modulesRoot_; }
    const std::filesystem::path& stateDirectory() const noexcept { return stateDirectory_; }
    const std::shared_ptr<AcceleratorLayout>& layout() const noexcept { return layout_; }
    const AcceleratorSelectionStore& selection() const noexcept { return selection_; }
    const std::shared_ptr<const RuntimeProcessStarting>& starter() const noexcept {
        return starter_;
    }
    const std::optional<std::filesystem::path>& workspaceRoot() const noexcept {
        return workspaceRoot_;
    }

    // Verifies the installed modules, chooses through the store (which writes its record) and
    // lays every chosen engine's program folder, logging (area "accelerators") engine + " runs
    // on " + backend + " (" + module + ")" for each. Throws the store's error before any folder
    // is touched, or the first laying error (folders laid before stay laid).
    Engines assemble() const;

    // The manifests of the verified installed modules, in the reader's order.
    std::vector<AcceleratorModule> installedModules() const;
    // Records through the store that module crashed on this computer; throws what it throws.
    void markFailed(const std::string& module) const;
    // The store's record when one of the current schema can be read; never throws.
    std::optional<AcceleratorSelectionRecord> recorded() const;

    // Lays modules (in laying order, later files winning at equal paths) into folder. Throws
    // RuntimeLibraryMissing before anything in folder changed, the folder errors of
    // FileSecurity, SystemError for a removal that fails, or what the layout's place throws;
    // what was removed or placed before stays so.
    void lay(const std::vector<InstalledAcceleratorModule>& modules,
             const std::filesystem::path& folder) const;

    // Whether target is a regular file (not a link) passing InstalledAcceleratorModule::checks
    // for file in folder. Never throws but for lack of memory.
    static bool isUnchanged(const std::filesystem::path& target, const AcceleratorModuleFile& file,
                            const std::filesystem::path& folder);

    // The folder "engines-" + program inside folder: a service program's state folder.
    static std::filesystem::path programFolder(std::string_view program,
                                               const std::filesystem::path& folder);

  private:
    std::filesystem::path modulesRoot_;
    std::filesystem::path stateDirectory_;
    std::shared_ptr<const HardwareProbe> probe_;
    std::string operatingSystem_;
    std::string architecture_;
    std::shared_ptr<AcceleratorLayout> layout_;
    AcceleratorSelectionStore selection_;
    std::vector<std::filesystem::path> runtimeLibraries_;
    std::shared_ptr<const RuntimeProcessStarting> starter_;
    std::optional<std::filesystem::path> workspaceRoot_;
};

}  // namespace kavri
