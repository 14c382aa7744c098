#pragma once
// The accelerator modules installed below a modules root, read and verified afresh on every
// call: each "manifest.json" at any depth names one module whose folder is the manifest's. A
// module is used only when its manifest decodes with the current schema, its engine names one
// folder, every listed file has the listed size and lower-case SHA-256 digest, and the modules
// root and its folder belong to this user or root and are writable by nobody else (the digests
// are written by the module itself, so they prove integrity, not origin). A refused module is
// left out with the warning "module refused: " + its folder's name (area "accelerators").
// Plain values; any thread.

#include <filesystem>
#include <vector>

#include "inference/runtime/AcceleratorModule.hpp"

namespace kavri {

class InstalledAcceleratorModule {
  public:
    InstalledAcceleratorModule(std::filesystem::path folder, AcceleratorModule module);

    // The folder holding the module's "manifest.json".
    const std::filesystem::path& folder() const noexcept { return folder_; }
    const AcceleratorModule& module() const noexcept { return module_; }

    // The verified modules below root, in ascending plain text order of their manifest paths;
    // links are listed, never followed. Empty when root cannot be listed. Never throws but for
    // lack of memory.
    static std::vector<InstalledAcceleratorModule> installed(const std::filesystem::path& root);

    // Whether file's path is relative without a ".." piece (empty pieces dropped) and the
    // regular file at folder + path has exactly its byte count and its lower-case SHA-256 text.
    // Reads the whole file; never throws but for lack of memory.
    static bool checks(const AcceleratorModuleFile& file, const std::filesystem::path& folder);

    bool operator==(const InstalledAcceleratorModule&) const = default;

  private:
    std::filesystem::path folder_;
    AcceleratorModule module_;
};

}  // namespace kavri
