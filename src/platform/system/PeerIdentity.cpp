#include "platform/system/PeerIdentity.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/errors/SystemError.hpp"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace kavri {

namespace {

// A descriptor of the peer process itself (pidfd), so that its pid cannot silently come to
// name another process while it is being looked at. The kernel gives it for the socket when
// it can (Linux 6.5 on); else one is opened by pid, which narrows the window to the moments
// between the credentials and the open.
FileDescriptor peerProcess(const FileDescriptor& socket, pid_t pid) {
    int pidfd = -1;
    socklen_t size = sizeof pidfd;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0 && pidfd >= 0) {
        return FileDescriptor(pidfd);
    }
    return openProcess(pid);
}

// A pidfd turns readable once its process has ended.
bool hasEnded(const FileDescriptor& pidfd) {
    pollfd watched{pidfd.get(), POLLIN, 0};
    return retryingInterrupted([&] { return ::poll(&watched, 1, 0); }) != 0;
}

}  // namespace

FileDescriptor openProcess(pid_t pid) noexcept {
    // Called through syscall(2): the C library's declaration is not usable from C++ here.
    return FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

std::optional<FileIdentity> FileIdentity::of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino};
}

SocketPeer SocketPeer::of(const FileDescriptor& socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        SystemError::throwLast("read the peer's credentials");
    }
    SocketPeer peer{credentials.pid, credentials.uid, std::nullopt};
    if (credentials.pid <= 0) return peer;
    const FileDescriptor process = peerProcess(socket, credentials.pid);
    if (!process) return peer;
    peer.executable = FileIdentity::of("/proc/" + std::to_string(credentials.pid) + "/exe");
    if (hasEnded(process)) peer.executable.reset();
    return peer;
}

std::filesystem::path ownProgramFolder() {
    std::error_code failure;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", failure);
    if (failure) throw SystemError("find this program's file", failure.value());
    return executable.parent_path();
}

}  // namespace kavri
