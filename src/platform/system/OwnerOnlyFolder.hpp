#pragma once
// Making folders that only their owner may enter, and the per-user runtime folder of the
// system's service programs.

#include <filesystem>

namespace kavri {

struct OwnerOnlyFolder {
    // Creates the folder at path with exactly mode 0700 (whatever the umask). With
    // intermediates, missing parent folders are made the same way and folders that already
    // exist (the last one included) are fine; without, an existing entry fails with EEXIST.
    // Throws SystemError. Any thread.
    static void make(const std::filesystem::path& path, bool withIntermediates);

    // The per-user runtime folder: "$XDG_RUNTIME_DIR/kavri" when that variable is an absolute
    // path, else "/tmp/kavri-<uid>". Made 0700 when missing and then checked with lstat: it
    // must be a directory (not a link) owned by this user with no group or other bits, or
    // SystemError EACCES is thrown. Any thread (reads the environment).
    static std::filesystem::path runtime();
    // Where runtime() makes the folder, neither made nor checked. Reads the environment.
    static std::filesystem::path runtimePath();
    // The same check and creation for a chosen runtime folder (tests, programs told a folder).
    static std::filesystem::path requireRuntime(const std::filesystem::path& folder);
};

}  // namespace kavri
