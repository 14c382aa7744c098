#include "platform/system/OwnerOnlyFolder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/errors/SystemError.hpp"

namespace kavri {

namespace {

constexpr mode_t ownerOnly = 0700;

// Makes one folder; a folder already standing there is fine when existingIsFine.
void makeOne(const std::filesystem::path& path, bool existingIsFine) {
    if (::mkdir(path.c_str(), ownerOnly) == 0) {
        // The umask may have taken bits away; the folder is exactly owner-only.
        if (::chmod(path.c_str(), ownerOnly) != 0) SystemError::throwLast("restrict the folder");
        return;
    }
    const int error = errno;
    struct stat info {};
    if (existingIsFine && error == EEXIST && ::stat(path.c_str(), &info) == 0 &&
        S_ISDIR(info.st_mode))
        return;
    throw SystemError("create the folder", error);
}

}  // namespace

void OwnerOnlyFolder::make(const std::filesystem::path& path, bool withIntermediates) {
    if (!withIntermediates) {
        makeOne(path, false);
        return;
    }
    std::filesystem::path prefix;
    for (const auto& part : path.lexically_normal()) {
        if (part.empty()) continue;
        prefix /= part;
        if (prefix == prefix.root_path()) continue;
        makeOne(prefix, true);
    }
}

std::filesystem::path OwnerOnlyFolder::runtime() {
    return requireRuntime(runtimePath());
}

std::filesystem::path OwnerOnlyFolder::runtimePath() {
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    if (base != nullptr && std::filesystem::path(base).is_absolute()) {
        return std::filesystem::path(base) / "kavri";
    }
    return "/tmp/kavri-" + std::to_string(::geteuid());
}

std::filesystem::path OwnerOnlyFolder::requireRuntime(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), ownerOnly) != 0 && errno != EEXIST) {
        SystemError::throwLast("create the runtime folder");
    }
    // Checked after the fact: someone else may have made the name first, in /tmp above all.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) SystemError::throwLast("inspect the runtime folder");
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        throw SystemError("use the runtime folder", EACCES);
    }
    return folder;
}

}  // namespace kavri
