/*
 * Keeps one check-in state under lock_. Every change goes through change, which saves the state
 * (or removes the file when no phone is paired) while the lock is held. tell then runs with the
 * lock released, so the services and the app hear of the change outside the lock. The constructor
 * saves and tells a first checkpoint before the checkpoint thread starts. That thread carries the
 * state forward each interval until the destructor releases ending_.
 */
#include "programs/kavri-transport/PhoneCheckInKeeper.hpp"

#include <nlohmann/json.hpp>

#include "logging/KavriLog.hpp"

namespace kavri {

namespace {

PhoneCheckInState startingState(PhoneCheckInFile& file, bool paired) {
    std::optional<PhoneCheckInState> stored;
    try {
        stored = file.load();
    } catch (const std::exception& error) {
        KavriLog::warning("pairing", "the phone's check-in cannot be read; it starts afresh",
                          error);
    }
    // The file is still read without a phone, but its state is dropped. With a phone, a stored
    // check-in counts only if it was stored as paired.
    if (!paired) return PhoneCheckInState(false, std::nullopt);
    return PhoneCheckInState(true, stored && stored->paired() ? stored->checkIn() : std::nullopt);
}

}  // namespace

PhoneCheckInKeeper::PhoneCheckInKeeper(Parts parts, bool paired)
    : parts_(std::move(parts)), state_(startingState(*parts_.file, paired)) {
    // This first checkpoint lets the app hear a standing at once, for example waits_for_phone
    // before any contact.
    checkpoint();
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(parts_.period.checkpointEvery));
    // tryAcquireFor answers true once ending_ is released, which ends the loop; each timeout runs
    // a checkpoint.
    checkpoints_ = std::thread([this, interval] {
        while (!ending_.tryAcquireFor(interval)) checkpoint();
    });
}

PhoneCheckInKeeper::~PhoneCheckInKeeper() {
    // Without this release the thread would never leave its loop, and join would not return.
    ending_.release();
    checkpoints_.join();
}

void PhoneCheckInKeeper::contact() {
    std::optional<Telling> telling;
    {
        MutexLock hold(lock_);
        if (!state_.paired()) return;  // a link of a phone forgotten meanwhile
        const auto now = parts_.clock();
        const bool standingChanges = state_.standing(now, parts_.period) != PhoneStanding::inTouch;
        const auto interval = std::chrono::duration<double>(parts_.period.checkpointEvery);
        // saved_ is empty until the first successful save. A failed save leaves it unchanged, so
        // the next contact stays due.
        const bool due = !saved_ || std::chrono::steady_clock::now() - *saved_ >= interval;
        if (!standingChanges && !due) {
            // A quiet contact, such as a second one within the interval, changes only the memory:
            // nothing is saved or told.
            state_ = PhoneCheckInState(true, PhoneCheckIn::contact(now));
            return;
        }
        telling = change(PhoneCheckInState(true, PhoneCheckIn::contact(now)));
    }
    tell(*telling);
}

void PhoneCheckInKeeper::setPaired(bool paired) {
    std::optional<Telling> telling;
    {
        MutexLock hold(lock_);
        telling = change(PhoneCheckInState(paired, std::nullopt));
    }
    tell(*telling);
}

PhoneStanding PhoneCheckInKeeper::standing() const {
    MutexLock hold(lock_);
    return state_.standing(parts_.clock(), parts_.period);
}

void PhoneCheckInKeeper::checkpoint() {
    std::optional<Telling> telling;
    {
        MutexLock hold(lock_);
        telling = change(state_.at(parts_.clock()));
    }
    tell(*telling);
}

PhoneCheckInKeeper::Telling PhoneCheckInKeeper::change(PhoneCheckInState state) {
    state_ = std::move(state);
    try {
        // Without a phone there is nothing to keep: a missing file reads the same.
        if (state_.paired()) {
            parts_.file->save(state_);
        } else {
            parts_.file->remove();
        }
        saved_ = std::chrono::steady_clock::now();
    } catch (const std::exception& error) {
        KavriLog::warning("pairing", "the phone's check-in could not be saved", error);
    }
    return {state_, state_.standing(parts_.clock(), parts_.period)};
}

void PhoneCheckInKeeper::tell(const Telling& telling) {
    if (parts_.tell) parts_.tell(telling.saved);
    parts_.events->keep(
        "phone_check_in",
        TransportAppEvents::event(
            "phone_check_in",
            {{"standing", std::string(PhoneStandings::rawValue(telling.standing))}}));
}

}  // namespace kavri
