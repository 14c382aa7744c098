#pragma once
// The pairing port, which listens only while a pairing window is open. Opening a window opens
// the exchange's window, starts the listener and announces it; the app then hears "pair_window",
// which stands in place of the backend's state until the window ends (a listen replays it, and
// the backend's changes meanwhile are heard when it ends). A window ends by close() (the app's
// "closePairingWindow", the backend's stop, a deletion), by its lifetime, or once a phone's
// exchange ended it (a pairing, or a refusal after the code was shown): the exchange's window
// closes, the announcement is withdrawn and the listener stops, and then the app hears the state
// that follows, the backend's (or "idle" without one); after a pairing that ends a window on its
// own, "confirmed" stands as that state, unless the backend's changed while the window was open
// (the app hears the change then). A window's end never cuts a pairing that both sides
// confirmed: it waits until the phone is kept and told so (or refused), so that the phone hears
// "paired" exactly when the app hears "confirmed". A window that cannot open leaves nothing open,
// and one asked for while a window is open changes nothing. Any thread but a listener's
// connection; windows open and end one at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/pairing/PairingExchange.hpp"
#include "channels/relay/DelayedScheduler.hpp"
#include "platform/system/Mutex.hpp"
#include "programs/kavri-transport/PhoneListener.hpp"
#include "programs/kavri-transport/ServiceAnnouncing.hpp"
#include "programs/kavri-transport/TransportAppEvents.hpp"
#include "programs/kavri-transport/TransportTLS.hpp"

namespace kavri {

class PairingPort {
  public:
    struct Parts {
        // The numeric address and port to listen on (0: one the system picks).
        std::string address;
        std::uint16_t port = 0;
        std::shared_ptr<TransportAppEvents> events;
        // The events' topic of the backend's state.
        std::string stateTopic;
        // Runs one phone's exchange in the window on its connection. The connection's thread;
        // must not throw.
        std::function<void(PairingExchange& exchange, TLSSession& session)> pair;
        // May be empty.
        std::shared_ptr<ServiceAnnouncing> announcer = {};
        // How long a window stays open: a pairing window's lifetime, shorter in tests only.
        std::chrono::steady_clock::duration lifetime = PairingWindow::lifetime;
    };

    explicit PairingPort(Parts parts);
    // Ends an open window without a word to the app.
    ~PairingPort();
    PairingPort(const PairingPort&) = delete;
    PairingPort& operator=(const PairingPort&) = delete;

    // Opens a window of the exchange, its listener serving with the certificate. False with
    // nothing changed while a window is open; false with nothing left open when the window or
    // the listener cannot open (logged, area "pairing").
    bool open(std::shared_ptr<PairingExchange> exchange, const TLSCertificate& certificate);
    // Ends the open window, the app hearing the state that follows in any case; false when none
    // was open.
    bool close();
    // The port the listener took; none while no window is open.
    std::optional<std::uint16_t> port() const;

  private:
    // Whether the app hears the state that follows a window's end.
    enum class Told { always, unlessPaired, never };

    struct Window {
        std::uint64_t number = 0;
        std::shared_ptr<PairingExchange> exchange;
        std::unique_ptr<PhoneListener> listener;
        std::chrono::steady_clock::time_point endsAt;
        // Phones' exchanges under way.
        int exchanges = 0;
    };

    PhoneListener::Serve serveFor(std::uint64_t number, std::shared_ptr<PairingExchange> exchange);
    // Whether the window is over: its lifetime passed, or its exchange ended it and no phone's
    // exchange still runs (a pairing still tells the phone). None when window number is not open.
    std::optional<bool> over(std::uint64_t number) const EXCLUDES(lock_);
    // Ends window number once it is over; true when it is no longer open.
    bool endIfOver(std::uint64_t number) EXCLUDES(lock_);
    // On the timer: ends window number once it is over, else looks again later (the clock of its
    // exchange may move on its own).
    void watch(std::uint64_t number) EXCLUDES(lock_);
    // Ends window number (any when none), telling the app the state that follows as said; false
    // when it is not open.
    bool end(std::optional<std::uint64_t> number, Told told) EXCLUDES(changing_, lock_);
    bool endChanging(std::optional<std::uint64_t> number, Told told) REQUIRES(changing_)
        EXCLUDES(lock_);

    const Parts parts_;
    // Held while a window opens or ends, listener start and stop included.
    Mutex changing_;
    mutable Mutex lock_;
    std::optional<Window> window_ GUARDED_BY(lock_);
    std::uint64_t opened_ GUARDED_BY(lock_) = 0;
    // Last: its worker, which may end a window, stops first.
    DelayedScheduler timer_{"kavri.pairing"};
};

}  // namespace kavri
