#pragma once
// The operation link's port, which listens from the backend's start to its stop: a listener
// whose TLS admits only the paired phone's key (asked at each handshake) and the operation
// protocol, announced on the local network with the wire's version and capability while it
// listens. Any thread but a link's connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system/Mutex.hpp"
#include "programs/kavri-transport/PhoneListener.hpp"
#include "programs/kavri-transport/ServiceAnnouncing.hpp"
#include "programs/kavri-transport/TransportTLS.hpp"

namespace kavri {

class OperationLinkPort {
  public:
    struct Parts {
        // The numeric address and port to listen on (0: one the system picks).
        std::string address;
        std::uint16_t port = 0;
        // Whether a phone's TLS key (SHA-256 of its SubjectPublicKeyInfo) is the paired phone's.
        // A handshake's thread; must not throw.
        std::function<bool(std::string_view key)> paired;
        // Serves a link once its handshake passed; the connection's thread; must not throw.
        PhoneListener::Serve serve;
        // May be empty.
        std::shared_ptr<ServiceAnnouncing> announcer = {};
    };

    explicit OperationLinkPort(Parts parts);
    ~OperationLinkPort();
    OperationLinkPort(const OperationLinkPort&) = delete;
    OperationLinkPort& operator=(const OperationLinkPort&) = delete;

    // Listens with the certificate unless it listens already; true when it listens. A listener
    // that cannot start is logged (area "link").
    bool start(const TLSCertificate& certificate);
    // Withdraws the announcement and ends the listener with its links.
    void stop();
    // The port the listener took; none while it does not listen.
    std::optional<std::uint16_t> port() const;

  private:
    const Parts parts_;
    mutable Mutex lock_;
    std::unique_ptr<PhoneListener> listener_ GUARDED_BY(lock_);
};

}  // namespace kavri
