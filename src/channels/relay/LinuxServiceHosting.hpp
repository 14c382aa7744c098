#pragma once
// The hosting of the desktop programs' relay endpoints on Linux. A service listens on
// "<program>.sock" (0600) in the per-user runtime folder, taken under "<program>.lock" so that
// one instance serves it. A peer is what the kernel says it is, never what it claims: the
// process at the other end must run as this user and run the very file (device and inode) of a
// listed program in the program folder, which is this program's own folder. Others are closed
// unanswered and logged; a client likewise refuses a server that is not the program it asked
// for. With fixed socket paths there is no endpoint to hand over: a program's endpoint is
// endpoint(program).
//
// Log area "host". Every operation may be called from any thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channels/relay/DesktopServiceHosting.hpp"
#include "platform/system/FileDescriptor.hpp"

namespace kavri {

class LinuxServiceHosting : public DesktopServiceHosting {
  public:
    // Ends serving: no more connections are accepted, the socket file is removed and the
    // endpoint given back. Once; later calls do nothing. Any thread.
    using Stop = std::function<void()>;

    // runtimeFolder holds the endpoints (checked to be this user's own, 0700 and not a link at
    // every use); programFolder holds the programs' files.
    LinuxServiceHosting(std::filesystem::path runtimeFolder, std::filesystem::path programFolder);
    // The per-user runtime folder (made and checked at each use) and this program's own
    // folder; ignores SIGPIPE for the process (program start-up). Throws SystemError when this
    // program's folder cannot be found.
    static std::shared_ptr<LinuxServiceHosting> standard();

    // The socket path of program's endpoint.
    std::filesystem::path endpoint(const std::string& program) const;

    // A started relay client to program, or null when it cannot be reached or is not the
    // program it claims to be (logged).
    std::shared_ptr<DesktopRelayClient> connect(const std::string& program) override;
    // Takes program's endpoint and accepts connections on a thread of its own: onConnection
    // runs there once for every connection of one of peers, with that peer's name. Throws
    // SystemError when the endpoint cannot be taken (another instance holds it: EWOULDBLOCK;
    // the path does not fit a socket address: ENAMETOOLONG; a runtime folder that is not ours:
    // EACCES).
    Stop listen(const std::string& program, const std::vector<std::string>& peers,
                OnConnection onConnection);
    // listen, then parks the calling thread for good; throws what listen throws.
    [[noreturn]] void serve(const std::string& program, const std::vector<std::string>& peers,
                            OnConnection onConnection) override;

    // Which of programs the process at the other end of socket runs (the first whose file it
    // is); none when it runs as another user or none of them.
    std::optional<std::string> verifiedPeer(const FileDescriptor& socket,
                                            const std::vector<std::string>& programs) const;

  private:
    std::filesystem::path runtimeFolder() const;

    const std::filesystem::path runtimeFolder_;
    const std::filesystem::path programFolder_;
};

}  // namespace kavri
