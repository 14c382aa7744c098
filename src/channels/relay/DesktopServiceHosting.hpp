#pragma once
// What a program's hosting of relay endpoints offers: connecting to a named service program,
// and serving one to the programs it lists.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channels/relay/DesktopRelayByteStream.hpp"
#include "channels/relay/DesktopRelayClient.hpp"

namespace kavri {

class DesktopServiceConnecting {
  public:
    virtual ~DesktopServiceConnecting() = default;
    // A started relay client to the service program named program, or null when it cannot be
    // reached. Never throws. Any thread.
    virtual std::shared_ptr<DesktopRelayClient> connect(const std::string& program) = 0;
};

class DesktopServiceHosting : public DesktopServiceConnecting {
  public:
    // The stream of one accepted connection and the connecting peer's program name.
    using OnConnection =
        std::function<void(std::shared_ptr<DesktopRelayByteStream> stream, std::string peer)>;

    // Publishes the service program named program and calls onConnection once for every
    // accepted connection of one of peers; never returns (throws when it cannot publish).
    [[noreturn]] virtual void serve(const std::string& program,
                                    const std::vector<std::string>& peers,
                                    OnConnection onConnection) = 0;
};

}  // namespace kavri
