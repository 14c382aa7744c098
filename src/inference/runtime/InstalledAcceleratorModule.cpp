/*
 * Finds every manifest.json below a modules root, sorts their paths as plain text and accepts each
 * one only after a chain of checks. The root and the manifest's own folder must pass the ownership
 * and write test, the manifest must be read within the size limit and decode with the current
 * schema, and the engine must be one folder name. Every listed file must also match its size and
 * digest. A refused manifest is skipped with a warning, so one bad module does not hide the
 * others.
 */
#include "inference/runtime/InstalledAcceleratorModule.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "backend/models/InstalledModelPackage.hpp"
#include "logging/KavriLog.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/WholeFile.hpp"

namespace kavri {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view manifestName = "manifest.json";
// Far beyond any real manifest; keeps a stray huge file from filling memory.
constexpr std::size_t manifestByteLimit = 64U << 20U;

// A folder that only this user or root can change: a real folder (not a link) owned by one of
// them and writable by neither group nor others.
bool isTrustedFolder(const fs::path& folder) {
    // lstat does not follow links, so a linked folder fails the directory test.
    struct stat facts {};
    if (::lstat(folder.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode)) return false;
    if (facts.st_uid != ::geteuid() && facts.st_uid != 0) return false;
    return (facts.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool isFolderName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Relative, with no ".." among its "/"-separated pieces (empty pieces dropped).
bool staysInside(std::string_view path) {
    // Trace: "bin//p" splits into "bin", "" and "p" and passes; "bin/../bin/p" fails at its second
    // piece, even though it would land back inside.
    if (!path.empty() && path.front() == '/') return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

std::vector<fs::path> manifestsBelow(const fs::path& root) {
    std::vector<fs::path> found;
    std::error_code failure;
    // Unreadable folders are skipped instead of ending the walk; directory links are listed but
    // not entered, because follow_directory_symlink is not set.
    fs::recursive_directory_iterator item(root, fs::directory_options::skip_permission_denied,
                                          failure);
    if (failure) return found;
    // An error while advancing ends the walk and keeps the manifests found so far.
    for (; item != fs::recursive_directory_iterator(); item.increment(failure)) {
        if (failure) break;
        if (item->path().filename() == manifestName) found.push_back(item->path());
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return found;
}

bool filesCheck(const AcceleratorModule& module, const fs::path& folder) {
    return std::all_of(module.files().begin(), module.files().end(), [&](const auto& file) {
        return InstalledAcceleratorModule::checks(file, folder);
    });
}

std::optional<AcceleratorModule> verified(const fs::path& manifest, bool rootTrusted) {
    const auto folder = manifest.parent_path();
    // An untrusted root refuses every manifest before its own folder is looked at.
    if (!rootTrusted || !isTrustedFolder(folder)) return std::nullopt;
    const auto bytes = WholeFile::read(manifest, manifestByteLimit, WholeFile::Longer::refuse);
    if (!bytes) return std::nullopt;
    // Decoding can throw; catching here turns a garbled manifest into one refusal instead of
    // ending the whole scan.
    try {
        auto module = AcceleratorModule::decode(*bytes);
        if (module.moduleSchema() != AcceleratorModule::schema || !isFolderName(module.engine()) ||
            !filesCheck(module, folder)) {
            return std::nullopt;
        }
        return module;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

InstalledAcceleratorModule::InstalledAcceleratorModule(fs::path folder, AcceleratorModule module)
    : folder_(std::move(folder)), module_(std::move(module)) {}

std::vector<InstalledAcceleratorModule> InstalledAcceleratorModule::installed(
    const fs::path& root) {
    std::vector<InstalledAcceleratorModule> modules;
    const auto manifests = manifestsBelow(root);
    // With no manifests the root's ownership is never checked, so a missing or empty root just
    // yields nothing.
    if (manifests.empty()) return modules;
    const bool rootTrusted = isTrustedFolder(root);
    for (const auto& manifest : manifests) {
        if (auto module = verified(manifest, rootTrusted)) {
            modules.emplace_back(manifest.parent_path(), std::move(*module));
        } else {
            KavriLog::warning("accelerators",
                              "module refused: " + manifest.parent_path().filename().string());
        }
    }
    return modules;
}

bool InstalledAcceleratorModule::checks(const AcceleratorModuleFile& file, const fs::path& folder) {
    if (!staysInside(file.path())) return false;
    const auto location = folder / file.path();
    // Size is checked before hashing, so a file of the wrong length is refused without being read.
    struct stat facts {};
    if (::stat(location.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode) ||
        facts.st_size != file.bytes()) {
        return false;
    }
    try {
        // Digest text is compared exactly, so an upper-case digest in a manifest fails.
        return InstalledModelPackage::sha256(location) == file.sha256();
    } catch (const SystemError&) {
        return false;
    }
}

}  // namespace kavri
