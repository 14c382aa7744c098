#pragma once
// The per-user folders of the XDG base-directory convention.

#include <filesystem>
#include <optional>

namespace kavri {

struct UserFolders {
    // $HOME when it is an absolute path, else the real user's home folder from the password
    // database; empty when neither names one. Any thread (reads the environment).
    static std::filesystem::path home();
    // $XDG_DATA_HOME when it is an absolute path, else the home folder with ".local/share";
    // none when no home folder is known. Any thread (reads the environment).
    static std::optional<std::filesystem::path> dataHome();
    // $XDG_CONFIG_HOME when it is an absolute path, else the home folder with ".config"; none
    // when no home folder is known. Any thread (reads the environment).
    static std::optional<std::filesystem::path> configHome();
    // $XDG_CACHE_HOME when it is an absolute path, else the home folder with ".cache"; none when
    // no home folder is known. Any thread (reads the environment).
    static std::optional<std::filesystem::path> cacheHome();
};

}  // namespace kavri
