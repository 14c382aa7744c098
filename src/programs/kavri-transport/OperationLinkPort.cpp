/*
 * Runs the operation link's TLS listener and announces it on the local network while it listens.
 * start builds a PhoneListener under the lock, whose server endpoint offers the operational ALPN
 * and checks each phone's key with parts_.paired, then announces the port the listener took. stop
 * moves the listener out under the lock and withdraws the announcement, then destroys the listener
 * after the lock is released. port reads the listener under the same lock.
 */
#include "programs/kavri-transport/OperationLinkPort.hpp"

#include "backend/pairing/CompanionMachineIdentity.hpp"
#include "backend/protocol/CompanionPrivateBetaWireProtocol.hpp"
#include "backend/protocol/PrivateBetaOperationWireProtocol.hpp"
#include "logging/KavriLog.hpp"

namespace kavri {

namespace operationlinkport {

// The version entry of the link's TXT record: the first version of the operation wire.
constexpr std::string_view announcedWireVersion = "1";

ServiceAnnouncement linkAnnouncement(std::uint16_t port) {
    using Wire = PrivateBetaOperationWireProtocol;
    // The announcement carries the operation service type, the port, and two TXT entries: the
    // wire's version key and its capability key.
    return {std::string(CompanionServiceType::operation),
            port,
            {{std::string(Wire::TXTVersionKey), std::string(announcedWireVersion)},
             {std::string(Wire::TXTCapabilityKey), std::string(Wire::TXTCapability)}}};
}

}  // namespace operationlinkport

OperationLinkPort::OperationLinkPort(Parts parts) : parts_(std::move(parts)) {}

OperationLinkPort::~OperationLinkPort() {
    stop();
}

bool OperationLinkPort::start(const TLSCertificate& certificate) {
    MutexLock hold(lock_);
    // A second start while listening keeps the running listener and ignores the new certificate.
    if (listener_) return true;
    try {
        listener_ = std::make_unique<PhoneListener>(
            parts_.address, parts_.port,
            TLSEndpoint::server(
                certificate,
                {std::string(CompanionPrivateBetaWireProtocol::operationalALPN), parts_.paired}),
            parts_.serve);
    } catch (const std::exception& error) {
        KavriLog::error("link", "the operation link cannot listen", error);
        return false;
    }
    if (parts_.announcer) {
        // Announced with the listener's own port, not parts_.port, so a requested port of 0
        // announces the one the system picked.
        parts_.announcer->announce(operationlinkport::linkAnnouncement(listener_->port()));
    }
    return true;
}

void OperationLinkPort::stop() {
    std::unique_ptr<PhoneListener> listener;
    {
        MutexLock hold(lock_);
        listener = std::move(listener_);
        if (parts_.announcer) {
            // Withdrawn even when nothing listens, as when the destructor follows an earlier stop.
            parts_.announcer->withdraw(std::string(CompanionServiceType::operation));
        }
    }
    // Ended outside the lock: a listener's end waits for its connections, which may call back.
    listener.reset();
}

std::optional<std::uint16_t> OperationLinkPort::port() const {
    MutexLock hold(lock_);
    return listener_ ? std::optional(listener_->port()) : std::nullopt;
}

}  // namespace kavri
