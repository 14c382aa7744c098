#pragma once
// Announces services through the Avahi daemon, which it reaches over the system's D-Bus, with
// Avahi's threaded event loop. Each service type is one entry group named after the computer's
// host name; when another device on the network holds that name, the group takes Avahi's
// alternative name ("name #2", then "name #3", ...) and is announced again.
//
// Without a daemon it writes one warning line (area "dnssd") beginning "the phone ports are not
// announced on the local network" and keeps what is wanted: a daemon that appears later gets every
// wanted announcement. A daemon that goes away costs one warning line beginning "the phone ports
// are no longer announced on the local network", and its return announces everything again.
// Without a system bus there is nothing to wait for: the one line is all that happens. Nothing
// here ever stops the program or blocks a caller on the daemon's absence.
//
// Any thread; the state is guarded by the event loop's own lock, which Avahi holds while it calls
// back.

#include <memory>

#include "programs/kavri-transport/ServiceAnnouncing.hpp"

namespace kavri {

class AvahiServiceAnnouncer final : public ServiceAnnouncing {
  public:
    // Connects to the daemon and starts the event loop. Throws nothing but std::bad_alloc.
    AvahiServiceAnnouncer();
    // Withdraws every announcement and stops the event loop.
    ~AvahiServiceAnnouncer() override;
    AvahiServiceAnnouncer(const AvahiServiceAnnouncer&) = delete;
    AvahiServiceAnnouncer& operator=(const AvahiServiceAnnouncer&) = delete;

    void announce(const ServiceAnnouncement& announcement) noexcept override;
    void withdraw(const std::string& type) noexcept override;

  private:
    struct Avahi;
    std::unique_ptr<Avahi> avahi_;
};

}  // namespace kavri
