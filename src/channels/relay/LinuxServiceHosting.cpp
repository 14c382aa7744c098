/*
 * Hosts relay endpoints over Unix sockets and checks, through the kernel, who is at the other end
 * of each connection. listen validates the names, takes the endpoint in the runtime folder and
 * gives it to a Listening object. That object's own thread accepts connections, looks up each
 * peer's user and executable, and passes only connections from a listed program to onConnection.
 * connect makes the same check on the server it reaches before it starts a relay client. The
 * returned Stop closure keeps the Listening alive and stops it once; serve listens and then parks
 * the thread.
 */
#include "channels/relay/LinuxServiceHosting.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "channels/relay/DesktopFileHandleStream.hpp"
#include "logging/KavriLog.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/OwnerOnlyFolder.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/system/ProcessLife.hpp"
#include "platform/system/UnixSocketEndpoint.hpp"
#include "platform/system/UnixSockets.hpp"

namespace kavri {

namespace {

// The log area of every line written here; the tests match lines beginning "host: ".
constexpr const char* area = "host";
// How long accepting pauses after a failure such as running out of descriptors.
constexpr std::chrono::milliseconds acceptPause{100};

// A program name is a plain file name: it names a file in the program folder and a socket in
// the runtime folder, nothing elsewhere.
void requirePlainName(const std::string& program) {
    // Rejects "", "." and "..", and any name containing '/' or NUL; the two-character string_view
    // keeps the NUL, which a plain C string would end at. So "a/b" and "../kavri-cloud" throw
    // EINVAL.
    if (program.empty() || program == "." || program == ".." ||
        program.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
        throw SystemError("use the program name", EINVAL);
    }
}

// Which of programs (files in programFolder) the peer runs, when it runs as this user.
std::optional<std::string> programOf(const SocketPeer& peer,
                                     const std::vector<std::string>& programs,
                                     const std::filesystem::path& programFolder) {
    // A peer running under another effective user, or one whose executable has no identity, is
    // never matched, and no program file is looked at.
    if (peer.uid != ::geteuid() || !peer.executable) return std::nullopt;
    for (const auto& program : programs) {
        // Matches by file identity, not by name. The first listed program whose file has the peer
        // executable's identity wins, so when two names share one file, the order of programs
        // decides the name.
        if (FileIdentity::of(programFolder / program) == peer.executable) return program;
    }
    return std::nullopt;
}

// One listening service: the endpoint and the thread that accepts on it.
class Listening : public std::enable_shared_from_this<Listening> {
  public:
    Listening(UnixSocketEndpoint endpoint, std::string program, std::vector<std::string> peers,
              std::filesystem::path programFolder, DesktopServiceHosting::OnConnection onConnection)
        : endpoint_(std::move(endpoint)),
          program_(std::move(program)),
          peers_(std::move(peers)),
          programFolder_(std::move(programFolder)),
          onConnection_(std::move(onConnection)) {}

    // Must run after the object is owned by a shared_ptr, since shared_from_this throws otherwise.
    // The thread holds its own reference, so the Listening lives until acceptLoop returns, even
    // when every Stop is dropped.
    void start() {
        thread_ = std::thread([self = shared_from_this()] { self->acceptLoop(); });
    }

    void stop() {
        // Later calls return at once; a concurrent second caller waits until the first stop has
        // finished.
        std::call_once(stopped_, [&] {
            // Set before stopAccepting, so the accept failure that follows ends the loop instead
            // of being logged and retried.
            stopping_ = true;
            endpoint_.stopAccepting();
            // When stop runs on the accept thread itself, for example from within onConnection,
            // that thread cannot join itself, so it is detached and ends on its own.
            if (thread_.get_id() == std::this_thread::get_id()) {
                thread_.detach();
            } else if (thread_.joinable()) {
                thread_.join();
            }
            // Closed last, after the accept thread has been joined, so the listener is not closed
            // under a running accept.
            endpoint_.close();
        });
    }

  private:
    // A failed accept is logged and followed by acceptPause, so a lasting failure such as
    // descriptor exhaustion does not spin the thread.
    void acceptLoop() {
        while (!stopping_) {
            FileDescriptor socket;
            try {
                socket = UnixSockets::accept(endpoint_.listener());
            } catch (const SystemError& failure) {
                // A failure after stop began is the one stopAccepting caused, not a fault to log.
                if (stopping_) return;
                KavriLog::warning(area, program_ + " cannot accept a connection", failure);
                std::this_thread::sleep_for(acceptPause);
                continue;
            }
            admit(std::move(socket));
        }
    }

    // A refused socket is closed when it leaves scope, with no byte written, so the client reads
    // end of stream. Any exception from the peer lookup or from onConnection is logged, and the
    // loop goes on.
    void admit(FileDescriptor socket) {
        try {
            const SocketPeer peer = SocketPeer::of(socket);
            const auto name = programOf(peer, peers_, programFolder_);
            if (!name) {
                KavriLog::warning(area, program_ + " refused a connection from process " +
                                            std::to_string(peer.pid) +
                                            ", which is no program it serves");
                return;
            }
            // Both the stream and onConnection get the verified name, never one the peer claimed.
            onConnection_(DesktopFileHandleStream::overSocket(std::move(socket), *name), *name);
        } catch (const std::exception& failure) {
            KavriLog::error(area, program_ + " cannot take a connection", failure);
        }
    }

    UnixSocketEndpoint endpoint_;
    const std::string program_;
    const std::vector<std::string> peers_;
    const std::filesystem::path programFolder_;
    const DesktopServiceHosting::OnConnection onConnection_;
    // Atomic because stop writes it on another thread while acceptLoop reads it.
    std::atomic<bool> stopping_ = false;
    std::once_flag stopped_;
    std::thread thread_;
};

}  // namespace

LinuxServiceHosting::LinuxServiceHosting(std::filesystem::path runtimeFolder,
                                         std::filesystem::path programFolder)
    : runtimeFolder_(std::move(runtimeFolder)), programFolder_(std::move(programFolder)) {}

// SIGPIPE is ignored first, so a write to a peer that has left fails with an error instead of
// ending the process.
std::shared_ptr<LinuxServiceHosting> LinuxServiceHosting::standard() {
    ignoreBrokenPipes();
    return std::make_shared<LinuxServiceHosting>(OwnerOnlyFolder::runtimePath(),
                                                 ownProgramFolder());
}

// connect and listen reach the runtime folder through here, so its ownership and mode are checked
// again at each use; endpoint() uses the stored path unchecked.
std::filesystem::path LinuxServiceHosting::runtimeFolder() const {
    return OwnerOnlyFolder::requireRuntime(runtimeFolder_);
}

std::filesystem::path LinuxServiceHosting::endpoint(const std::string& program) const {
    return UnixSocketEndpoint::socketPath(runtimeFolder_, program);
}

// Every failure, whether a bad name, a failed connect or an unreadable peer, comes back as null
// with a debug line; only a server that is not the asked program logs a warning. The check comes
// before the client starts, so a wrong server never gets a request.
std::shared_ptr<DesktopRelayClient> LinuxServiceHosting::connect(const std::string& program) {
    try {
        requirePlainName(program);
        FileDescriptor socket =
            UnixSockets::connect(UnixSocketEndpoint::socketPath(runtimeFolder(), program));
        if (!verifiedPeer(socket, {program})) {
            KavriLog::warning(area, "refused the endpoint of " + program +
                                        ": the process serving it is not that program");
            return nullptr;
        }
        auto client = DesktopRelayClient::make(
            DesktopFileHandleStream::overSocket(std::move(socket), program));
        client->start();
        return client;
    } catch (const std::exception& failure) {
        KavriLog::debug(area,
                        "cannot reach " + program + ": " + KavriLog::describe(failure, false));
        return nullptr;
    }
}

// Names are checked before the endpoint is taken, so a bad name leaves nothing in the runtime
// folder. Errors from take reach the caller: EWOULDBLOCK, ENAMETOOLONG or EACCES in the tests.
LinuxServiceHosting::Stop LinuxServiceHosting::listen(const std::string& program,
                                                      const std::vector<std::string>& peers,
                                                      OnConnection onConnection) {
    requirePlainName(program);
    for (const auto& peer : peers) requirePlainName(peer);
    auto listening =
        std::make_shared<Listening>(UnixSocketEndpoint::take(runtimeFolder(), program), program,
                                    peers, programFolder_, std::move(onConnection));
    listening->start();
    // The closure owns a reference, so copies of one Stop share one Listening and its once-only
    // stop.
    return [listening] { listening->stop(); };
}

void LinuxServiceHosting::serve(const std::string& program, const std::vector<std::string>& peers,
                                OnConnection onConnection) {
    // stop is held but never called; serve is declared noreturn, so the Listening serves for the
    // rest of the process.
    const Stop stop = listen(program, peers, std::move(onConnection));
    parkForever();
}

std::optional<std::string> LinuxServiceHosting::verifiedPeer(
    const FileDescriptor& socket, const std::vector<std::string>& programs) const {
    // SocketPeer::of may throw; connect catches that.
    return programOf(SocketPeer::of(socket), programs, programFolder_);
}

}  // namespace kavri
