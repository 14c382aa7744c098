#pragma once
// The seam through which the transport program makes its phone ports known on the local network
// (DNS service discovery). The program says what it wants announced and when it no longer wants
// it; an announcer keeps that announced as well as it can and never fails its caller.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kavri {

// One service to announce: its type ("_kavri._tcp"), the TCP port and the TXT record's entries
// (key and value, in order).
struct ServiceAnnouncement {
    std::string type;
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> text;

    bool operator==(const ServiceAnnouncement&) const = default;
};

class ServiceAnnouncing {
  public:
    virtual ~ServiceAnnouncing() = default;

    // Announces the service in place of any earlier announcement of its type. Any thread; never
    // throws (an announcement that cannot be made is logged).
    virtual void announce(const ServiceAnnouncement& announcement) noexcept = 0;
    // Withdraws the announcement of the type; nothing when there is none. Any thread; never
    // throws.
    virtual void withdraw(const std::string& type) noexcept = 0;
};

}  // namespace kavri
