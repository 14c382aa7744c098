/*
 * Builds one folder of accelerator files per engine under the state directory. The installed
 * modules are listed, and selection_ picks one module per engine from the probed devices,
 * operating system and architecture. That engine's CPU modules plus the chosen module are mirrored
 * into stateDirectory/accelerators/engine. The mirror starts as a map from relative path to source
 * file and expected file, with copies of the runtime libraries added beside every file the layout
 * says needs them. Items not in the map are removed first; then each file that does not already
 * check out is cleared and placed by the layout.
 */
#include "inference/runtime/AcceleratorAssembly.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "backend/host/FileSecurity.hpp"
#include "backend/models/InstalledModelPackage.hpp"
#include "backend/models/KeptGpuEngines.hpp"
#include "logging/KavriLog.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/FolderTree.hpp"

namespace kavri {

namespace fs = std::filesystem;

namespace {

// One file to lay: where it is copied from, and the path, digest and size it must have once laid.
struct Wanted {
    fs::path source;
    AcceleratorModuleFile file;
};
// Relative path → what to place there; std::string orders by plain byte order.
using WantedFiles = std::map<std::string, Wanted>;

// An existing folder only has its permissions narrowed; a missing one is created owner-only.
void makeOwnerOnlyFolder(const fs::path& folder) {
    std::error_code failure;
    if (fs::exists(folder, failure)) {
        FileSecurity::restrictToOwner(folder);
    } else {
        FileSecurity::createOwnerOnlyDirectory(folder, true);
    }
}

// Removes the item at path itself (a link as a link); nothing there is no failure.
void removeItem(const fs::path& path) {
    std::error_code failure;
    fs::remove(path, failure);
    if (failure && failure != std::errc::no_such_file_or_directory) {
        throw SystemError("remove " + path.string(), failure.value());
    }
}

WantedFiles wantedFiles(const std::vector<InstalledAcceleratorModule>& modules) {
    WantedFiles wanted;
    for (const auto& installed : modules) {
        for (const auto& file : installed.module().files()) {
            // insert_or_assign lets a later module replace an earlier one's file at the same path;
            // assemble passes the CPU modules first, so the chosen module's file wins.
            wanted.insert_or_assign(file.path(), Wanted{installed.folder() / file.path(), file});
        }
    }
    return wanted;
}

// The folder parts ("" for the top) of the files beside which the runtime libraries lie.
std::set<std::string> programFolders(const WantedFiles& wanted, AcceleratorLayout& layout) {
    std::set<std::string> folders;
    for (const auto& [path, entry] : wanted) {
        if (!layout.needsRuntimeLibraries(path)) continue;
        // For example, "bin/whisper-cli" gives "bin" and "whisper-cli" gives "".
        const auto slash = path.rfind('/');
        folders.insert(slash == std::string::npos ? std::string() : path.substr(0, slash));
    }
    return folders;
}

// Adds a copy of library under its file name in each program folder, unless a module already
// supplies that path. For example, folders {"", "bin"} and /x/libfoo.so give "libfoo.so" and
// "bin/libfoo.so", each with the library's digest and size.
void addRuntimeLibrary(const fs::path& library, const std::set<std::string>& folders,
                       WantedFiles& wanted) {
    std::string digest;
    struct stat facts {};
    // A library that is absent, is not a regular file, or fails to hash is reported as
    // RuntimeLibraryMissing.
    try {
        if (::stat(library.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) {
            throw RuntimeLibraryMissing(library);
        }
        digest = InstalledModelPackage::sha256(library);
    } catch (const SystemError&) {
        throw RuntimeLibraryMissing(library);
    }
    const auto name = library.filename().string();
    for (const auto& folder : folders) {
        auto path = folder.empty() ? name : folder + "/" + name;
        if (wanted.contains(path)) continue;
        AcceleratorModuleFile file(path, digest, static_cast<std::int64_t>(facts.st_size));
        wanted.emplace(std::move(path), Wanted{library, std::move(file)});
    }
}

// Keys sharing the prefix sort together, so the first key at or after "folder/" decides. For
// "bin", the key "bin.txt" sorts before "bin/" ('.' before '/') and is passed over, while "bin/a"
// is found.
bool holdsWanted(const WantedFiles& wanted, const std::string& folder) {
    const auto prefix = folder + "/";
    const auto first = wanted.lower_bound(prefix);
    return first != wanted.end() && first->first.starts_with(prefix);
}

// Removes every item below folder (relative path prefix) that is not wanted, never following
// a link. A folder that cannot be listed is left as it is.
void removeStrays(const fs::path& folder, const std::string& prefix, const WantedFiles& wanted) {
    std::error_code failure;
    fs::directory_iterator items(folder, failure);
    if (failure) return;
    // The listing is read in full before anything is removed, so removals do not disturb the
    // iteration; an error partway through keeps what was read.
    std::vector<fs::directory_entry> listed;
    for (; items != fs::directory_iterator(); items.increment(failure)) {
        if (failure) break;
        listed.push_back(*items);
    }
    for (const auto& item : listed) {
        const auto relative = prefix + item.path().filename().string();
        std::error_code statusFailure;
        // With symlink_status, a link to a folder counts as a plain item: it is removed unless its
        // own path is wanted, and it is never descended.
        const auto status = item.symlink_status(statusFailure);
        if (!statusFailure && fs::is_directory(status)) {
            if (holdsWanted(wanted, relative)) {
                removeStrays(item.path(), relative + "/", wanted);
            } else {
                // A folder holding no wanted path is removed whole.
                FolderTree::remove(item.path());
            }
        } else if (!wanted.contains(relative)) {
            removeItem(item.path());
        }
    }
}

// Removes whatever stands at target: what a link reaches is left alone.
void clearTarget(const fs::path& target) {
    std::error_code failure;
    // exists follows links, so a link to a present item counts as reachable, and a dangling link
    // is caught by the second test; either way removeItem removes the link itself.
    const bool reachable = fs::exists(target, failure);
    const bool link = !reachable && fs::is_symlink(fs::symlink_status(target, failure));
    if (reachable || link) removeItem(target);
}

}  // namespace

RuntimeLibraryMissing::RuntimeLibraryMissing(fs::path library)
    : KavriError("RuntimeLibraryMissing", "KavriInference.RuntimeLibraryMissing", 0,
                 "the runtime library " + library.filename().string() + " is missing from " +
                     library.parent_path().string()),
      library_(std::move(library)) {}

AcceleratorAssembly::AcceleratorAssembly(fs::path modulesRoot, fs::path stateDirectory,
                                         std::shared_ptr<const HardwareProbe> probe,
                                         std::string operatingSystem, std::string architecture,
                                         std::shared_ptr<AcceleratorLayout> layout,
                                         std::shared_ptr<const RuntimeProcessStarting> starter,
                                         std::optional<fs::path> workspaceRoot,
                                         std::optional<std::string> appVersion,
                                         std::vector<fs::path> runtimeLibraries)
    : modulesRoot_(std::move(modulesRoot)),
      stateDirectory_(std::move(stateDirectory)),
      probe_(std::move(probe)),
      operatingSystem_(std::move(operatingSystem)),
      architecture_(std::move(architecture)),
      layout_(std::move(layout)),
      selection_(stateDirectory_, std::move(appVersion)),
      runtimeLibraries_(std::move(runtimeLibraries)),
      starter_(std::move(starter)),
      workspaceRoot_(std::move(workspaceRoot)) {}

AcceleratorAssembly::Engines AcceleratorAssembly::assemble() const {
    const auto installed = InstalledAcceleratorModule::installed(modulesRoot_);
    std::vector<AcceleratorModule> manifests;
    manifests.reserve(installed.size());
    for (const auto& module : installed) manifests.push_back(module.module());
    // One choice per engine; an engine without a choice gets no folder.
    const auto choices =
        selection_.select(manifests, probe_->devices(), operatingSystem_, architecture_);

    Engines engines;
    for (const auto& [engine, choice] : choices) {
        std::vector<InstalledAcceleratorModule> cpu;
        std::vector<InstalledAcceleratorModule> chosen;
        for (const auto& module : installed) {
            // CPU modules of this engine are always laid; other backends are laid only when their
            // id is the chosen module.
            if (module.module().engine() != engine) continue;
            if (module.module().backend() == ComputeBackend::cpu) {
                cpu.push_back(module);
            } else if (module.module().id() == choice.module()) {
                chosen.push_back(module);
            }
        }
        // CPU modules go first and the chosen ones after, so in wantedFiles the chosen module's
        // file replaces a CPU file at a shared path.
        cpu.insert(cpu.end(), chosen.begin(), chosen.end());
        const auto folder = stateDirectory_ / "accelerators" / engine;
        lay(cpu, folder);
        std::vector<AcceleratorModule> laid;
        for (const auto& module : cpu) laid.push_back(module.module());
        engines.emplace(engine, AssembledEngine{choice, folder, std::move(laid)});
        KavriLog::info("accelerators",
                       engine + " runs on " +
                           std::string(ComputeBackends::rawValue(choice.backend())) + " (" +
                           choice.module() + ")");
    }
    return engines;
}

std::vector<AcceleratorModule> AcceleratorAssembly::installedModules() const {
    std::vector<AcceleratorModule> modules;
    for (auto& installed : InstalledAcceleratorModule::installed(modulesRoot_)) {
        modules.push_back(installed.module());
    }
    return modules;
}

void AcceleratorAssembly::markFailed(const std::string& module) const {
    // Records the module as crashed against the currently installed list.
    selection_.markFailed(module, installedModules(), AcceleratorVerdict::Outcome::crashed);
}

std::optional<AcceleratorSelectionRecord> AcceleratorAssembly::recorded() const {
    return selection_.recorded();
}

void AcceleratorAssembly::lay(const std::vector<InstalledAcceleratorModule>& modules,
                              const fs::path& folder) const {
    // The accelerators folder is made owner-only as well, before the engine folder inside it.
    makeOwnerOnlyFolder(folder.parent_path());
    makeOwnerOnlyFolder(folder);
    auto wanted = wantedFiles(modules);
    const auto folders = programFolders(wanted, *layout_);
    for (const auto& library : runtimeLibraries_) addRuntimeLibrary(library, folders, wanted);
    // Strays are removed before placing, so items from modules no longer laid do not remain beside
    // the new files.
    removeStrays(folder, "", wanted);
    for (const auto& [path, entry] : wanted) {
        const auto target = folder / path;
        // Files that still match are left in place, so an unchanged layout places nothing.
        if (isUnchanged(target, entry.file, folder)) continue;
        makeOwnerOnlyFolder(target.parent_path());
        clearTarget(target);
        // The third argument tells the layout whether this file needs the runtime libraries beside
        // it.
        layout_->place(entry.source, target, layout_->needsRuntimeLibraries(path));
    }
}

bool AcceleratorAssembly::isUnchanged(const fs::path& target, const AcceleratorModuleFile& file,
                                      const fs::path& folder) {
    std::error_code failure;
    const auto status = fs::symlink_status(target, failure);
    // A link at target never counts as unchanged, so it gets replaced; a regular file is checked
    // against folder by InstalledAcceleratorModule::checks.
    return !failure && fs::is_regular_file(status) &&
           InstalledAcceleratorModule::checks(file, folder);
}

fs::path AcceleratorAssembly::programFolder(std::string_view program, const fs::path& folder) {
    // Uses the same program folder that KeptGpuEngines gives for this program and folder.
    return KeptGpuEngines::programFolder(program, folder);
}

}  // namespace kavri
