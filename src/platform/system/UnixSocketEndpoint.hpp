#pragma once
// A named listening endpoint in a folder: "<name>.sock", owner-only (0600), held by one process
// at a time through an flock(2) on "<name>.lock" beside it. The lock is taken before a socket
// left by an ended holder is removed, so two holders never share an endpoint, and a holder that
// was killed leaves nothing that blocks the next one. Every descriptor is closed on exec.
//
// One owner. stopAccepting() may be called from any thread while another blocks in accept() on
// the listener; close() (and the destructor) only once no thread uses the listener any more.

#include <filesystem>
#include <string>

#include "platform/system/FileDescriptor.hpp"

namespace kavri {

class UnixSocketEndpoint {
  public:
    // The socket path of name in folder.
    static std::filesystem::path socketPath(const std::filesystem::path& folder,
                                            const std::string& name);

    // Takes the endpoint and listens on it. Throws SystemError: EWOULDBLOCK when another
    // process holds it, ENAMETOOLONG when the socket path does not fit a socket address (never
    // cut), or the failing call's own error.
    static UnixSocketEndpoint take(const std::filesystem::path& folder, const std::string& name);

    UnixSocketEndpoint(UnixSocketEndpoint&&) noexcept = default;
    UnixSocketEndpoint& operator=(UnixSocketEndpoint&&) = delete;
    ~UnixSocketEndpoint() { close(); }

    const FileDescriptor& listener() const noexcept { return listener_; }
    const std::filesystem::path& path() const noexcept { return path_; }

    // Wakes a blocked accept, which then fails, as does every later one.
    void stopAccepting() noexcept;
    // Stops accepting, removes the socket file, closes the listener and gives the lock back.
    // Later calls do nothing.
    void close() noexcept;

  private:
    UnixSocketEndpoint(std::filesystem::path path, FileDescriptor lock, FileDescriptor listener);

    std::filesystem::path path_;
    FileDescriptor lock_;
    FileDescriptor listener_;
};

}  // namespace kavri
