/*
 * Keeps a running count of how long the paired phone has been away, carried from one clock reading
 * to the next, and derives a standing and a JSON form from it. A PhoneCheckInReading holds a boot
 * identity, the continuous clock in nanoseconds and the wall time in whole milliseconds.
 * PhoneCheckIn::at measures a new reading against the stored checkpoint and returns a check-in
 * whose checkpoint is that reading, so each call adds only the time since the previous one.
 * PhoneCheckInState pairs this with the paired flag, delegates carrying and standing to it, and
 * writes JSON that fromJSON checks key by key.
 */
#include "backend/pairing/PhoneCheckIn.hpp"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "backend/host/CompanionBoot.hpp"
#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/OperationRecordReading.hpp"
#include "platform/json/JsonNumbers.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/system/SystemBoot.hpp"
#include "platform/text/RawValues.hpp"

namespace kavri {

namespace {

using operationrecord::hasExactKeys;
using operationrecord::KeySet;
using operationrecord::require;

// These tables are indexed by the enum's underlying value, so each must list the standings in the
// enum's declaration order.
constexpr std::array<PhoneStanding, 4> standings = {
    PhoneStanding::needsPhone, PhoneStanding::inTouch, PhoneStanding::connectSoon,
    PhoneStanding::waitsForPhone};
constexpr std::array<std::string_view, 4> standingTexts = {"needs_phone", "in_touch",
                                                           "connect_soon", "waits_for_phone"};
constexpr std::array<bool, 4> standingRunsOwnRecordings = {false, true, true, false};

constexpr std::int64_t maximumAway = std::numeric_limits<std::int64_t>::max();

// From at() both operands are non-negative, so only upward overflow can occur: an away count of
// the maximum minus 5 plus 10,000 ms gives the maximum.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? maximumAway : sum;
}

// Optional equality: two absent identities count as one boot, while one absent and one present
// count as different boots, which drops the continuous clock.
bool sameBoot(const PhoneCheckInReading& a, const PhoneCheckInReading& b) {
    return a.bootIdentity() == b.bootIdentity();
}

// Milliseconds from one wall time to another; saturated, so a far-off time cannot overflow.
std::int64_t wallDifference(UtcMilliseconds from, UtcMilliseconds to) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(),
                               &difference)) {
        // The order of the two times says which end was passed: a later target saturates at the
        // maximum, an earlier one at the minimum, which at() treats as the wall clock going back.
        return to > from ? maximumAway : std::numeric_limits<std::int64_t>::min();
    }
    return difference;
}

// Every failed require fails the whole fromJSON read, so no partly read check-in is returned.
PhoneCheckIn checkInFromJSON(const Json& object) {
    static const KeySet keys = {"awayMilliseconds", "bootIdentity", "continuousNanoseconds",
                                "wallUtc"};
    require(hasExactKeys(object, keys));
    const Json& continuous = *member(object, "continuousNanoseconds");
    require(continuous.is_number());
    const auto nanoseconds = wholeUInt64(continuous);
    require(nanoseconds.has_value());
    const Json& wallText = *member(object, "wallUtc");
    require(wallText.is_string());
    const auto wall = PrivateBetaOperationUTC::date(wallText.get_ref<const std::string&>());
    require(wall.has_value());
    const auto away = operationInt(member(object, "awayMilliseconds"));
    require(away.has_value() && *away >= 0);
    const Json& boot = *member(object, "bootIdentity");
    std::optional<std::string> bootIdentity;
    // Null means no identity; an empty string is refused, so absent and empty never both appear on
    // the wire.
    if (!boot.is_null()) {
        require(boot.is_string() && !boot.get_ref<const std::string&>().empty());
        bootIdentity = boot.get<std::string>();
    }
    return PhoneCheckIn(PhoneCheckInReading(std::move(bootIdentity), *nanoseconds, *wall), *away);
}

}  // namespace

// The wall time is cut down, not rounded: 1,499,999 ns and 1,500,000 ns past a whole millisecond
// both keep that millisecond.
PhoneCheckInReading::PhoneCheckInReading(std::optional<std::string> bootIdentity,
                                         std::uint64_t continuousNanoseconds,
                                         std::chrono::system_clock::time_point wall)
    : PhoneCheckInReading(std::move(bootIdentity), continuousNanoseconds, cutToMilliseconds(wall)) {
}

PhoneCheckInReading::PhoneCheckInReading(std::optional<std::string> bootIdentity,
                                         std::uint64_t continuousNanoseconds, UtcMilliseconds wall)
    : bootIdentity_(std::move(bootIdentity)),
      continuousNanoseconds_(continuousNanoseconds),
      wall_(wall) {}

PhoneCheckInReading PhoneCheckInReading::system() {
    auto boot = CompanionBoot::systemBootIdentity();
    const auto continuous = SystemBoot::continuousNanoseconds();
    return PhoneCheckInReading(std::move(boot), continuous, std::chrono::system_clock::now());
}

// Clamping makes every stored away count non-negative, which saturatingAdd in at() relies on.
PhoneCheckIn::PhoneCheckIn(PhoneCheckInReading checkpoint, std::int64_t awayMilliseconds)
    : checkpoint_(std::move(checkpoint)),
      awayMilliseconds_(awayMilliseconds < 0 ? 0 : awayMilliseconds) {}

PhoneCheckIn PhoneCheckIn::contact(PhoneCheckInReading at) {
    return PhoneCheckIn(std::move(at), 0);
}

// With a checkpoint at continuous 1,000 s: the same boot at 1,300 s after 10 s of wall time adds
// 300,000 ms; the same boot at 1,005 s with the wall set back an hour adds 5,000; a reboot with
// the wall set back adds 0.
PhoneCheckIn PhoneCheckIn::at(const PhoneCheckInReading& reading) const {
    std::int64_t monotonic = 0;
    // When the boot differs or the continuous clock went back, monotonic stays 0; testing first
    // also keeps the unsigned subtraction from wrapping.
    if (sameBoot(checkpoint_, reading) &&
        reading.continuousNanoseconds() >= checkpoint_.continuousNanoseconds()) {
        // At most 1.8e13: the 64-bit nanosecond range in milliseconds fits a signed count.
        monotonic = static_cast<std::int64_t>(
            (reading.continuousNanoseconds() - checkpoint_.continuousNanoseconds()) / 1'000'000u);
    }
    const std::int64_t wall = wallDifference(checkpoint_.wall(), reading.wall());
    // A negative wall difference means the wall clock went back, so only the continuous time
    // counts; otherwise the larger wins, so elapsed is never negative.
    const std::int64_t elapsed = wall < 0 ? monotonic : std::max(wall, monotonic);
    return PhoneCheckIn(reading, saturatingAdd(awayMilliseconds_, elapsed));
}

std::string_view PhoneStandings::rawValue(PhoneStanding standing) noexcept {
    return standingTexts[static_cast<std::size_t>(standing)];
}

std::optional<PhoneStanding> PhoneStandings::fromRawValue(std::string_view text) noexcept {
    return caseWithRawValue(standings, standingTexts, text);
}

bool PhoneStandings::runsOwnRecordings(PhoneStanding standing) noexcept {
    return standingRunsOwnRecordings[static_cast<std::size_t>(standing)];
}

PhoneCheckInState::PhoneCheckInState(bool paired, std::optional<PhoneCheckIn> checkIn)
    : paired_(paired), checkIn_(std::move(checkIn)) {}

PhoneCheckInState PhoneCheckInState::at(const PhoneCheckInReading& reading) const {
    if (!checkIn_) return *this;
    return PhoneCheckInState(paired_, checkIn_->at(reading));
}

// The carried-forward away time is read, not stored; the week is tested first so it wins over the
// warning. With the test period's warningAfter of 1500/7 s, 214.285 s is inTouch and 214.286 s
// connectSoon.
PhoneStanding PhoneCheckInState::standing(const PhoneCheckInReading& reading,
                                          const PhoneCheckInPeriod& period) const {
    if (!paired_) return PhoneStanding::needsPhone;
    if (!checkIn_) return PhoneStanding::waitsForPhone;
    const double away = checkIn_->at(reading).away();
    if (away >= period.week) return PhoneStanding::waitsForPhone;
    if (away >= period.warningAfter) return PhoneStanding::connectSoon;
    return PhoneStanding::inTouch;
}

std::string PhoneCheckInState::json() const {
    Json checkIn = nullptr;
    if (checkIn_) {
        const auto& checkpoint = checkIn_->checkpoint();
        checkIn = Json::object();
        checkIn["awayMilliseconds"] = checkIn_->awayMilliseconds();
        checkIn["bootIdentity"] =
            checkpoint.bootIdentity() ? Json(*checkpoint.bootIdentity()) : Json(nullptr);
        checkIn["continuousNanoseconds"] = checkpoint.continuousNanoseconds();
        checkIn["wallUtc"] = PrivateBetaOperationUTC::string(checkpoint.wall());
    }
    Json object = Json::object();
    object["checkIn"] = std::move(checkIn);
    object["paired"] = paired_;
    object["version"] = version;
    return JsonWriter::platformStyle(object);
}

// The size is checked before decoding, so 4,097 bytes are refused unparsed; the version must match
// exactly and paired must be a JSON boolean, not 1.
PhoneCheckInState PhoneCheckInState::fromJSON(std::string_view bytes) {
    static const KeySet keys = {"checkIn", "paired", "version"};
    require(bytes.size() <= maximumJSONBytes);
    const Json object = StrictOperationJSON::decode(bytes);
    require(hasExactKeys(object, keys));
    const Json& versionText = *member(object, "version");
    require(versionText.is_string() && versionText.get_ref<const std::string&>() == version);
    const Json& paired = *member(object, "paired");
    require(paired.is_boolean());
    const Json& checkIn = *member(object, "checkIn");
    if (checkIn.is_null()) return PhoneCheckInState(paired.get<bool>(), std::nullopt);
    return PhoneCheckInState(paired.get<bool>(), checkInFromJSON(checkIn));
}

}  // namespace kavri
