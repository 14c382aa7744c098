/*
 * Finds the user's home and XDG base folders. HOME and the XDG variables are used only when they
 * hold absolute paths. Otherwise home falls back to HardwareFacts::homeFolder, and the base
 * folders to their usual places inside home.
 */
#include "platform/system/UserFolders.hpp"

#include <cstdlib>

#include "platform/system/HardwareFacts.hpp"

namespace kavri {

namespace {

// Unset, empty and relative values are all rejected, so XDG_CONFIG_HOME=config is ignored.
bool namesAbsolutePath(const char* value) {
    return value != nullptr && value[0] == '/';
}

// The folder a base-directory variable names when it holds an absolute path, else inside the
// home folder.
std::optional<std::filesystem::path> baseFolder(const char* variable,
                                                const std::filesystem::path& inHome) {
    if (const char* value = std::getenv(variable); namesAbsolutePath(value)) {
        return std::filesystem::path(value);
    }
    const auto home = UserFolders::home();
    // With no home known, there is no base folder. When home is known, an unset XDG_CONFIG_HOME
    // with home /home/x gives /home/x/.config.
    if (home.empty()) return std::nullopt;
    return home / inHome;
}

}  // namespace

std::filesystem::path UserFolders::home() {
    if (const char* value = std::getenv("HOME"); namesAbsolutePath(value)) {
        return std::filesystem::path(value);
    }
    // Used when HOME is unset or not absolute; the result may be empty, which baseFolder checks
    // for.
    return HardwareFacts::homeFolder();
}

std::optional<std::filesystem::path> UserFolders::dataHome() {
    return baseFolder("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
}

std::optional<std::filesystem::path> UserFolders::configHome() {
    return baseFolder("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> UserFolders::cacheHome() {
    return baseFolder("XDG_CACHE_HOME", ".cache");
}

}  // namespace kavri
