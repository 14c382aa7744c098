#pragma once
// For tests: accelerator modules written to disk, their files and manifest.

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "inference/runtime/AcceleratorModule.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/json/JsonWriter.hpp"

namespace kavri::testing {

// Writes bytes at path, making the missing folders.
inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The manifest entry of bytes at path.
inline AcceleratorModuleFile fileEntry(const std::string& path, const std::string& bytes) {
    return AcceleratorModuleFile(path, Sha256::hexDigest(bytes),
                                 static_cast<std::int64_t>(bytes.size()));
}

inline void writeManifest(const std::filesystem::path& folder, const AcceleratorModule& module) {
    writeFile(folder / "manifest.json", JsonWriter::plain(module.toJson()));
}

using ModuleFiles = std::vector<std::pair<std::string, std::string>>;  // path → bytes

// A module of engine for linux on architecture whose files (written below folder with its manifest)
// are files.
inline AcceleratorModule writeModule(const std::filesystem::path& folder, const std::string& id,
                                     const std::string& engine, ComputeBackend backend,
                                     const ModuleFiles& files, const std::string& revision = "r1",
                                     const std::string& architecture = "x86_64") {
    std::vector<AcceleratorModuleFile> entries;
    for (const auto& [path, bytes] : files) {
        writeFile(folder / path, bytes);
        entries.push_back(fileEntry(path, bytes));
    }
    AcceleratorModule module(id, engine, revision, backend, "linux", architecture, std::nullopt,
                             std::nullopt, std::move(entries), "MIT", std::nullopt);
    writeManifest(folder, module);
    return module;
}

}  // namespace kavri::testing
