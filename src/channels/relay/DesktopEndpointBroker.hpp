#pragma once
// Hands a started service's endpoint to the programs it serves. Whenever a program reports that
// it has (again) started, every pair of it and an already started partner gets one handover:
// the service is asked for an endpoint for the peer and, when it gives one, the peer is given
// it. Names reported started stay so for the broker's whole life, so ask must cope with a
// service that is no longer running (it then replies with none).
//
// Generic over the endpoint the hosting uses. Every operation may be called from any thread;
// ask and give run without the broker's lock, and ask's reply may come later, on any thread.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "channels/relay/DesktopServicePeers.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

template <typename Endpoint>
class DesktopEndpointBroker {
  public:
    using Reply = std::function<void(std::optional<Endpoint> endpoint)>;
    // Asks the started service for an endpoint for the peer: (service, peer, reply).
    using Ask = std::function<void(const std::string& service, const std::string& peer, Reply)>;
    // Hands the service's endpoint to the peer: (peer, endpoint, service).
    using Give = std::function<void(const std::string& peer, const Endpoint& endpoint,
                                    const std::string& service)>;

    static std::shared_ptr<DesktopEndpointBroker> make(Ask ask, Give give) {
        return std::shared_ptr<DesktopEndpointBroker>(
            new DesktopEndpointBroker(std::move(ask), std::move(give)));
    }

    // Reports program started (or started again) and makes its handovers.
    void started(const std::string& program) {
        std::set<std::string> started;
        {
            MutexLock guard(lock_);
            started_.insert(program);
            started = started_;
        }
        for (const auto& peer : DesktopServicePeers::served(program)) {
            if (peer != program && started.contains(peer)) hand(program, peer);
        }
        for (const auto& service : DesktopServicePeers::reached(program)) {
            if (service != program && started.contains(service)) hand(service, program);
        }
    }

  private:
    DesktopEndpointBroker(Ask ask, Give give) : ask_(std::move(ask)), give_(std::move(give)) {}

    void hand(const std::string& service, const std::string& peer) {
        ask_(service, peer, [give = give_, service, peer](std::optional<Endpoint> endpoint) {
            if (endpoint) give(peer, *endpoint, service);
        });
    }

    const Ask ask_;
    const Give give_;
    Mutex lock_;
    std::set<std::string> started_ GUARDED_BY(lock_);
};

}  // namespace kavri
