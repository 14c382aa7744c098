/*
 * Takes a named endpoint in a folder in a fixed order. It checks the path length, then opens and
 * flocks the lock file, removes any stale socket, listens, and restricts the socket to its owner.
 * The object then owns the path, the lock and the listener. close undoes this, and it runs from
 * the destructor.
 */
#include "platform/system/UnixSocketEndpoint.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors/SystemError.hpp"
#include "platform/system/StreamDescriptors.hpp"
#include "platform/system/UnixSockets.hpp"

namespace kavri {

namespace {

// Mode used for both the lock file and the socket, so only the owning user can open either.
constexpr mode_t ownerOnlyFile = 0600;

}  // namespace

std::filesystem::path UnixSocketEndpoint::socketPath(const std::filesystem::path& folder,
                                                     const std::string& name) {
    return folder / (name + ".sock");
}

UnixSocketEndpoint UnixSocketEndpoint::take(const std::filesystem::path& folder,
                                            const std::string& name) {
    const auto path = socketPath(folder, name);
    // Refused before anything is touched: a listener at a cut path would serve another name.
    if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
        throw SystemError("use the socket path", ENAMETOOLONG);
    }
    // O_NOFOLLOW makes the open fail if the lock path is a symbolic link, rather than locking the
    // file it points to.
    FileDescriptor lock = FileDescriptor::open(folder / (name + ".lock"),
                                               O_RDWR | O_CREAT | O_NOFOLLOW, ownerOnlyFile);
    if (!lock) SystemError::throwLast("open the endpoint lock");
    // LOCK_NB makes a second taker fail at once with EWOULDBLOCK instead of waiting for the holder
    // to leave.
    if (retryingInterrupted([&] { return ::flock(lock.get(), LOCK_EX | LOCK_NB); }) != 0) {
        SystemError::throwLast("take the endpoint lock");
    }
    // Whatever socket is left belongs to a holder that has ended.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        SystemError::throwLast("remove the stale socket");
    }
    FileDescriptor listener = UnixSockets::listen(path);
    // If the socket cannot be restricted, the socket file just made is removed before throwing,
    // and the saved errno is thrown, not one from unlink.
    if (::chmod(path.c_str(), ownerOnlyFile) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        throw SystemError("restrict the socket", error);
    }
    return UnixSocketEndpoint(path, std::move(lock), std::move(listener));
}

UnixSocketEndpoint::UnixSocketEndpoint(std::filesystem::path path, FileDescriptor lock,
                                       FileDescriptor listener)
    : path_(std::move(path)), lock_(std::move(lock)), listener_(std::move(listener)) {}

// Shutting the listener down wakes a thread blocked in accept on it, without closing the
// descriptor under that thread.
void UnixSocketEndpoint::stopAccepting() noexcept {
    shutdownBoth(listener_);
}

void UnixSocketEndpoint::close() noexcept {
    // lock_ is reset at the end of close, so a second call, including the destructor's after an
    // explicit close, returns here.
    if (!lock_) return;
    stopAccepting();
    ::unlink(path_.c_str());
    listener_.reset();
    // The lock is released last, so no other taker can take the endpoint while this one's socket
    // file still exists.
    lock_.reset();  // closing the last descriptor of the lock file gives the lock back
}

}  // namespace kavri
