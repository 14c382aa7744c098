#pragma once
// For tests: a relay host and a relay client of one in-process connection over a socket pair.
// The host is made but not started (the test starts it with its handlers); the client is
// started. Throws SystemError when the pair cannot be made.

#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>

#include "channels/relay/DesktopFileHandleStream.hpp"
#include "channels/relay/DesktopRelayClient.hpp"
#include "channels/relay/DesktopRelayHost.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/FileDescriptor.hpp"

namespace kavri::testing {

struct SocketRelayPair {
    std::shared_ptr<DesktopRelayHost> host;
    std::shared_ptr<DesktopRelayClient> client;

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
        pair.client->start();
        return pair;
    }
};

}  // namespace kavri::testing
