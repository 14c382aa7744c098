/*
 * Gives out one shared relay client per service and connects again once it has ended. The lock
 * covers only the checks and the store, so the slow connect runs unlocked while connecting_ turns
 * other callers away.
 */
#include "channels/relay/DesktopServiceConnection.hpp"

namespace kavri {

DesktopServiceConnection::DesktopServiceConnection(
    std::string service, std::shared_ptr<DesktopServiceConnecting> hosting)
    : service_(std::move(service)), hosting_(std::move(hosting)) {}

std::shared_ptr<DesktopRelayClient> DesktopServiceConnection::current() {
    {
        MutexLock guard(lock_);
        if (client_ && !client_->isEnded()) return client_;
        if (connecting_) return nullptr;
        connecting_ = true;
    }
    auto client = hosting_->connect(service_);
    MutexLock guard(lock_);
    // Even a null result is stored, so the next call tries a fresh connect.
    client_ = client;
    connecting_ = false;
    return client;
}

}  // namespace kavri
