#pragma once
// The channel router between the app's interface and the services. For now its fixed errors:
// how the interface learns that a service could not be reached or refused a call. Each is built
// once on first read (thread-safe) and every read gives the same value; none has details.

#include "channels/relay/DesktopChannelError.hpp"

namespace kavri {

class DesktopChannelRouter {
  public:
    static const DesktopChannelError& invalidBackendID();
    static const DesktopChannelError& unavailable();
    static const DesktopChannelError& cloudUnavailable();
    static const DesktopChannelError& commandRejected();
    static const DesktopChannelError& modelRejected();
    static const DesktopChannelError& backendRejected();
    static const DesktopChannelError& recordingsUnavailable();
    static const DesktopChannelError& recordingsRefused();
    static const DesktopChannelError& recordingsInvalid();
    static const DesktopChannelError& storageLow();
    static const DesktopChannelError& browserNotOpened();
    static const DesktopChannelError& outlineChanged();
    static const DesktopChannelError& outputFormatsRefused();
};

}  // namespace kavri
