#pragma once
// For tests: a relay host and a relay client of one in-process connection over a socket pair.
// The host is made but not started (the test starts it with its handlers); the client is
// started. A test that ends the connection waits for the client's end before it returns, so
// that no reader thread still tells its listeners while the process exits. Throws SystemError
// when the pair cannot be made.

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "channels/relay/DesktopFileHandleStream.hpp"
#include "channels/relay/DesktopRelayClient.hpp"
#include "channels/relay/DesktopRelayHost.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/CountingSignal.hpp"
#include "platform/system/FileDescriptor.hpp"

namespace kavri::testing {

struct SocketRelayPair {
    std::shared_ptr<DesktopRelayHost> host;
    std::shared_ptr<DesktopRelayClient> client;
    // Released once the client has ended and told every pending reply and listener.
    std::shared_ptr<CountingSignal> clientEnded = std::make_shared<CountingSignal>();

    // Waits for the client's end; false when a generous bound (only a hang) passes first.
    bool awaitClientEnd() const {
        if (!clientEnded->tryAcquireFor(std::chrono::seconds(30))) return false;
        clientEnded->release();
        return true;
    }

    static SocketRelayPair make() {
        int sockets[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
            throw SystemError("socketpair", errno);
        }
        FileDescriptor hostEnd(sockets[0]);
        FileDescriptor clientEnd(sockets[1]);
        SocketRelayPair pair;
        pair.host = DesktopRelayHost::make(
            DesktopFileHandleStream::overSocket(std::move(hostEnd), "test.host"));
        pair.client = DesktopRelayClient::make(
            DesktopFileHandleStream::overSocket(std::move(clientEnd), "test.client"));
        pair.client->start([ended = pair.clientEnded] { ended->release(); });
        return pair;
    }
};

}  // namespace kavri::testing
