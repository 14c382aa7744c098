#pragma once
// Unix-domain stream sockets: connected pairs, and listening, accepting and connecting on a
// socket path. Every descriptor is closed on exec. All throw SystemError on failure; any thread.

#include <filesystem>
#include <utility>

#include "platform/system/StreamDescriptors.hpp"

namespace kavri {

struct UnixSockets {
    // Two connected stream sockets.
    static std::pair<FileDescriptor, FileDescriptor> pair();
    // A socket listening at path, which must not exist yet. A path longer than the address can
    // hold is refused (ENAMETOOLONG), never cut.
    static FileDescriptor listen(const std::filesystem::path& path, int backlog = 16);
    // The next connection on a listening socket; blocks until one arrives.
    static FileDescriptor accept(const FileDescriptor& listener);
    // A socket connected to the listener at path.
    static FileDescriptor connect(const std::filesystem::path& path);
};

}  // namespace kavri
