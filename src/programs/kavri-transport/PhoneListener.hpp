#pragma once
// One phone port: accepts TCP connections, runs each one's TLS handshake and then the service on
// the connection's own thread. stop() (or destruction) ends accepting, closes every open
// connection, handshakes included, and waits for their threads. With a read limit, every read on
// a connection fails once that long has passed since its handshake, so a peer that stalls does
// not hold its connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/system/FileDescriptor.hpp"
#include "platform/system/Mutex.hpp"
#include "programs/kavri-transport/TransportTLS.hpp"

namespace kavri {

class PhoneListener {
  public:
    // Runs on the connection's thread once the handshake passed; must not throw.
    using Serve = std::function<void(TLSSession& session)>;

    // Listens on the numeric address and port (0: one the system picks). Throws SystemError.
    PhoneListener(const std::string& address, std::uint16_t port, TLSEndpoint endpoint, Serve serve,
                  std::optional<std::chrono::steady_clock::duration> readLimit = std::nullopt);
    ~PhoneListener();
    PhoneListener(const PhoneListener&) = delete;
    PhoneListener& operator=(const PhoneListener&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    // Any thread but a connection's own; never throws.
    void stop() noexcept;

  private:
    struct Connection {
        std::shared_ptr<TLSSession> session;
        std::thread thread;
        bool finished = false;
    };

    void acceptLoop();
    void serveConnection(FileDescriptor socket, std::list<Connection>::iterator self);
    void serveHandshaken(TLSSession& session);

    FileDescriptor listener_;
    std::uint16_t port_;
    TLSEndpoint endpoint_;
    Serve serve_;
    std::optional<std::chrono::steady_clock::duration> readLimit_;
    Mutex lock_;
    bool stopped_ GUARDED_BY(lock_) = false;
    std::list<Connection> connections_ GUARDED_BY(lock_);
    std::thread acceptor_;
};

}  // namespace kavri
