#pragma once
// Who is at the other end of a local socket, as the kernel says: the peer's process, user and
// executable file. Any thread.
//
// A peer is known by its executable file (device and inode of /proc/<pid>/exe), so a copy of a
// program is another file, while any process of the same user running the very file is that
// program.

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "platform/system/FileDescriptor.hpp"

namespace kavri {

// A file as the file system knows it, whatever path names it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;

    // The identity of the file at path, links followed; none when it cannot be read.
    static std::optional<FileIdentity> of(const std::filesystem::path& path);
};

struct SocketPeer {
    pid_t pid = 0;
    uid_t uid = 0;
    // None when /proc cannot tell, or when the process ended while it was looked at (its pid
    // may then name another process).
    std::optional<FileIdentity> executable;

    // The process that connected (or listens at) the other end of a connected Unix socket.
    // Throws SystemError when the kernel gives no credentials.
    static SocketPeer of(const FileDescriptor& socket);
};

// A descriptor of the process itself (pidfd), readable once it has ended; invalid, with errno
// telling why, when the process is gone or the kernel has no pidfds.
FileDescriptor openProcess(pid_t pid) noexcept;

// The folder that holds this program's executable file. Throws SystemError.
std::filesystem::path ownProgramFolder();

}  // namespace kavri
