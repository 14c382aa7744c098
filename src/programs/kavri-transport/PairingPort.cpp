#include "programs/kavri-transport/PairingPort.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "backend/pairing/CompanionMachineIdentity.hpp"
#include "logging/KavriLog.hpp"

namespace kavri {

namespace pairingport {

// How often an open window looks at its exchange, whose wall clock may end it on its own.
constexpr std::chrono::steady_clock::duration lookAgain = std::chrono::seconds(1);

}  // namespace pairingport

PairingPort::PairingPort(Parts parts) : parts_(std::move(parts)) {}

PairingPort::~PairingPort() {
    end(std::nullopt, Told::never);
}

std::optional<std::uint16_t> PairingPort::port() const {
    MutexLock hold(lock_);
    return window_ ? std::optional(window_->listener->port()) : std::nullopt;
}

bool PairingPort::open(std::shared_ptr<PairingExchange> exchange,
                       const TLSCertificate& certificate) {
    MutexLock changing(changing_);
    std::optional<std::uint64_t> current;
    {
        MutexLock hold(lock_);
        if (window_) current = window_->number;
    }
    if (current) {
        if (!over(*current).value_or(true)) {
            KavriLog::info("pairing", "a pairing window was asked for while one is open");
            return false;
        }
        // Over, and not yet ended by its timer: the new window takes its place.
        endChanging(current, Told::never);
    }
    try {
        exchange->openWindow();
    } catch (const std::exception& error) {
        KavriLog::warning("pairing", "the pairing window did not open", error);
        return false;
    }
    std::uint64_t number = 0;
    {
        MutexLock hold(lock_);
        number = ++opened_;
    }
    std::unique_ptr<PhoneListener> listener;
    try {
        // A pairing ends within its window; a phone that stalls holds no connection past that.
        listener = std::make_unique<PhoneListener>(parts_.address, parts_.port,
                                                   TLSEndpoint::server(certificate, {}),
                                                   serveFor(number, exchange), parts_.lifetime);
    } catch (const std::exception& error) {
        KavriLog::warning("pairing", "the pairing window did not open", error);
        exchange->closeWindow();
        return false;
    }
    const auto port = listener->port();
    const auto endsAt = std::chrono::steady_clock::now() + parts_.lifetime;
    {
        MutexLock hold(lock_);
        window_ = Window{number, std::move(exchange), std::move(listener), endsAt};
    }
    if (parts_.announcer) {
        parts_.announcer->announce({std::string(CompanionServiceType::pairing), port, {}});
    }
    // The app shows the window as open; the phone finds the port through the announcement.
    parts_.events->cover(parts_.stateTopic, TransportAppEvents::event("pair_window"));
    timer_.after(std::min(pairingport::lookAgain, parts_.lifetime),
                 [this, number] { watch(number); });
    return true;
}

bool PairingPort::close() {
    return end(std::nullopt, Told::always);
}

PhoneListener::Serve PairingPort::serveFor(std::uint64_t number,
                                           std::shared_ptr<PairingExchange> exchange) {
    return [this, number, exchange = std::move(exchange)](TLSSession& session) {
        bool counted = false;
        {
            MutexLock hold(lock_);
            if (window_ && window_->number == number) {
                ++window_->exchanges;
                counted = true;
            }
        }
        parts_.pair(*exchange, session);
        {
            MutexLock hold(lock_);
            if (counted && window_ && window_->number == number) --window_->exchanges;
        }
        // The listener cannot stop on its own connection: its timer ends a window this ended.
        timer_.after(DelayedScheduler::Clock::duration::zero(),
                     [this, number] { endIfOver(number); });
    };
}

std::optional<bool> PairingPort::over(std::uint64_t number) const {
    MutexLock hold(lock_);
    if (!window_ || window_->number != number) return std::nullopt;
    return std::chrono::steady_clock::now() >= window_->endsAt ||
           (window_->exchanges == 0 && !window_->exchange->windowOpen());
}

bool PairingPort::endIfOver(std::uint64_t number) {
    const auto isOver = over(number);
    if (isOver == false) return false;
    if (isOver) end(number, Told::unlessPaired);
    return true;
}

void PairingPort::watch(std::uint64_t number) {
    if (endIfOver(number)) return;
    auto wait = pairingport::lookAgain;
    {
        MutexLock hold(lock_);
        if (!window_ || window_->number != number) return;
        wait = std::min(wait, window_->endsAt - std::chrono::steady_clock::now());
    }
    timer_.after(wait, [this, number] { watch(number); });
}

bool PairingPort::end(std::optional<std::uint64_t> number, Told told) {
    MutexLock changing(changing_);
    return endChanging(number, told);
}

bool PairingPort::endChanging(std::optional<std::uint64_t> number, Told told) {
    std::optional<Window> ending;
    {
        MutexLock hold(lock_);
        if (!window_ || (number && window_->number != *number)) return false;
        ending.swap(window_);
    }
    // The exchange first: one that waits for the person's confirmation ends at once, and with it
    // the connection that the listener's stop waits for; one whose pairing both sides confirmed
    // tells its phone before the listener's stop closes the connection.
    const bool paired = ending->exchange->closeWindow();
    if (parts_.announcer) parts_.announcer->withdraw(std::string(CompanionServiceType::pairing));
    ending->listener.reset();
    // After a pairing the app heard "confirmed", which stands as the state that follows unless
    // the state changed meanwhile (heard now) or the app closes the window itself.
    if (told == Told::never) {
        parts_.events->lift(parts_.stateTopic);
    } else if (told == Told::unlessPaired && paired) {
        parts_.events->liftTellingChange(parts_.stateTopic);
    } else {
        parts_.events->uncover(parts_.stateTopic, TransportAppEvents::event("idle"));
    }
    return true;
}

}  // namespace kavri
