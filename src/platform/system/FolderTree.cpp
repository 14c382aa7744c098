/*
 * Deletes a folder tree through directory descriptors. remove opens the top folder with O_NOFOLLOW
 * and O_DIRECTORY. removeContents lists each folder with entryNames and unlinks each entry
 * relative to its parent's descriptor. It descends into subfolders opened the same way before
 * removing them. Every name is resolved against an already opened folder, never as a full path, so
 * a link is unlinked rather than entered. rename is a plain rename(2).
 */
#include "platform/system/FolderTree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/errors/SystemError.hpp"
#include "platform/system/FileDescriptor.hpp"

namespace kavri {

namespace {

// O_NOFOLLOW makes open fail on a link in the final position, and O_DIRECTORY makes it fail on
// anything but a folder. A link is therefore never entered.
constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::vector<std::string> entryNames(int folder) {
    // fdopendir takes over the descriptor it is given, so it gets a duplicate of its own.
    const int listing = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) SystemError::throwLast("list the folder");
    DIR* stream = ::fdopendir(listing);
    if (stream == nullptr) {
        ::close(listing);
        SystemError::throwLast("list the folder");
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart, so
    // errno is cleared first.
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    // errno is saved before closedir can change it.
    const int failure = errno;
    ::closedir(stream);
    if (failure != 0) throw SystemError("list the folder", failure);
    return names;
}

void removeContents(int folder) {
    for (const std::string& name : entryNames(folder)) {
        if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        // Linux reports EISDIR when unlinkat meets a folder. EPERM is accepted as well, since
        // POSIX allows it for folders.
        if (errno != EISDIR && errno != EPERM) SystemError::throwLast("delete a file");
        // A folder (unlinkat refuses it): empty it through a descriptor that no link can divert.
        const FileDescriptor inner(
            retryingInterrupted([&] { return ::openat(folder, name.c_str(), folderFlags); }));
        if (!inner) SystemError::throwLast("open a folder");
        removeContents(inner.get());
        if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            SystemError::throwLast("delete a folder");
        }
    }
}

}  // namespace

void FolderTree::remove(const std::filesystem::path& path) {
    const FileDescriptor folder = FileDescriptor::open(path, folderFlags);
    if (!folder) {
        // A missing folder counts as success, so removing the same path twice returns quietly.
        if (errno == ENOENT) return;
        SystemError::throwLast("open the folder");
    }
    removeContents(folder.get());
    // ENOENT is accepted in case something else removed the emptied folder first.
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) SystemError::throwLast("delete the folder");
}

void FolderTree::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) SystemError::throwLast("rename the folder");
}

}  // namespace kavri
