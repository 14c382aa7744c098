#pragma once
// The paired phone's check-in: how long the phone has been away since it last made contact,
// carried forward from checkpoint to checkpoint so that it survives changes of the wall clock
// and restarts of the computer, and the standing derived from it. The state travels between the
// companion's programs as JSON. Plain values: any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/time/UtcMilliseconds.hpp"

namespace kavri {

// One reading of the clocks.
class PhoneCheckInReading {
  public:
    // bootIdentity: names the boot (none when it cannot be named); continuousNanoseconds: the
    // boot's continuous clock; wall: cut to whole milliseconds.
    PhoneCheckInReading(std::optional<std::string> bootIdentity,
                        std::uint64_t continuousNanoseconds,
                        std::chrono::system_clock::time_point wall);
    PhoneCheckInReading(std::optional<std::string> bootIdentity,
                        std::uint64_t continuousNanoseconds, UtcMilliseconds wall);

    // The clocks now: CompanionBoot::systemBootIdentity(), the continuous clock that runs on
    // through suspend (CLOCK_BOOTTIME), the wall clock cut to whole milliseconds.
    static PhoneCheckInReading system();

    const std::optional<std::string>& bootIdentity() const noexcept { return bootIdentity_; }
    std::uint64_t continuousNanoseconds() const noexcept { return continuousNanoseconds_; }
    UtcMilliseconds wall() const noexcept { return wall_; }

    bool operator==(const PhoneCheckInReading&) const = default;

  private:
    std::optional<std::string> bootIdentity_;
    std::uint64_t continuousNanoseconds_;
    UtcMilliseconds wall_;
};

class PhoneCheckIn {
  public:
    // A negative away count is stored as 0.
    PhoneCheckIn(PhoneCheckInReading checkpoint, std::int64_t awayMilliseconds);

    // The check-in of a contact at this reading: away 0.
    static PhoneCheckIn contact(PhoneCheckInReading at);

    // Carried forward to a later reading: the away time grows by the wall time that passed, or
    // by the continuous clock's time when that is larger or the wall clock went back; the
    // continuous clock counts only within one boot (equal boot identities, or both absent) and
    // when it did not go back. Never shortens the away time; saturates at the 64-bit maximum.
    PhoneCheckIn at(const PhoneCheckInReading& reading) const;

    const PhoneCheckInReading& checkpoint() const noexcept { return checkpoint_; }
    std::int64_t awayMilliseconds() const noexcept { return awayMilliseconds_; }
    // The away time in seconds.
    double away() const noexcept { return static_cast<double>(awayMilliseconds_) / 1000.0; }

    bool operator==(const PhoneCheckIn&) const = default;

  private:
    PhoneCheckInReading checkpoint_;
    std::int64_t awayMilliseconds_;
};

enum class PhoneStanding { needsPhone, inTouch, connectSoon, waitsForPhone };

struct PhoneStandings {
    // "needs_phone", "in_touch", "connect_soon", "waits_for_phone".
    static std::string_view rawValue(PhoneStanding standing) noexcept;
    // The standing whose text is exactly this; none otherwise.
    static std::optional<PhoneStanding> fromRawValue(std::string_view text) noexcept;
    // Whether the computer runs its own recordings in this standing (in touch, connect soon).
    static bool runsOwnRecordings(PhoneStanding standing) noexcept;
};

// When an absent phone's standing changes, in seconds of away time.
struct PhoneCheckInPeriod {
    double week;             // from here: waitsForPhone
    double warningAfter;     // from here: connectSoon
    double checkpointEvery;  // how often the owner takes a checkpoint

    static constexpr PhoneCheckInPeriod shipped() { return {604'800, 432'000, 300}; }
    // Five minutes stand for the week, for listening tests.
    static constexpr PhoneCheckInPeriod testAudio() { return {300, 1500.0 / 7.0, 10}; }

    bool operator==(const PhoneCheckInPeriod&) const = default;
};

class PhoneCheckInState {
  public:
    static constexpr std::string_view version = "kavri.phone-check-in.v1";
    static constexpr std::size_t maximumJSONBytes = 4096;

    PhoneCheckInState(bool paired, std::optional<PhoneCheckIn> checkIn);

    // The same state with its check-in, if any, carried forward to the reading.
    PhoneCheckInState at(const PhoneCheckInReading& reading) const;
    // needsPhone when not paired; waitsForPhone when paired without a check-in; otherwise by
    // the away time carried forward to the reading: waitsForPhone from the period's week,
    // connectSoon from its warningAfter, else inTouch.
    PhoneStanding standing(const PhoneCheckInReading& reading,
                           const PhoneCheckInPeriod& period) const;

    // Compact JSON with sorted keys: "checkIn" (null, or "awayMilliseconds", "bootIdentity"
    // (text or null), "continuousNanoseconds", "wallUtc"), "paired", "version".
    std::string json() const;
    // Reads that JSON, at most maximumJSONBytes, with exactly those keys, a non-empty boot
    // identity or null, whole non-negative counts and a canonical UTC text. Throws
    // PrivateBetaOperationError::invalidValue, or PrivateBetaOperationWireError::invalidMessage
    // for bytes that are not JSON (repeated keys included). Any thread.
    static PhoneCheckInState fromJSON(std::string_view bytes);

    bool paired() const noexcept { return paired_; }
    const std::optional<PhoneCheckIn>& checkIn() const noexcept { return checkIn_; }

    bool operator==(const PhoneCheckInState&) const = default;

  private:
    bool paired_;
    std::optional<PhoneCheckIn> checkIn_;
};

}  // namespace kavri
