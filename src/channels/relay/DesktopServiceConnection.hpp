#pragma once
// The relay client to one named service program, connected on demand and replaced once it has
// ended. Callers never wait for another caller's connect: while one connects, the others get
// null at once (and fail their call as unreachable). Any thread; connect runs without the lock.

#include <memory>
#include <string>

#include "channels/relay/DesktopServiceHosting.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

class DesktopServiceConnection {
  public:
    // service: the service's program name; hosting connects to it (kept for this object's life).
    DesktopServiceConnection(std::string service,
                             std::shared_ptr<DesktopServiceConnecting> hosting);

    const std::string& service() const noexcept { return service_; }

    // The live client; else one fresh connect by this caller (null when it fails), or null at
    // once while another caller is connecting.
    std::shared_ptr<DesktopRelayClient> current();

  private:
    const std::string service_;
    const std::shared_ptr<DesktopServiceConnecting> hosting_;
    Mutex lock_;
    std::shared_ptr<DesktopRelayClient> client_ GUARDED_BY(lock_);
    bool connecting_ GUARDED_BY(lock_) = false;
};

}  // namespace kavri
