#pragma once
// Deleting a folder with everything in it without ever following a symbolic link: a link inside
// is removed as a link, and a link standing at the folder's own path is refused. Renaming one.

#include <filesystem>

namespace kavri {

struct FolderTree {
    // Deletes the folder at path and everything below it; nothing there is no failure. Throws
    // SystemError when an entry cannot be opened or deleted (ENOTDIR when path is not a folder
    // or is a symbolic link); what was deleted before stays deleted. Any thread.
    static void remove(const std::filesystem::path& path);
    // Gives the entry at from the name to, in one step, on one file system; an empty folder at
    // to is replaced. Throws SystemError (ENOTEMPTY when a folder with entries stands at to).
    // Any thread.
    static void rename(const std::filesystem::path& from, const std::filesystem::path& to);
};

}  // namespace kavri
