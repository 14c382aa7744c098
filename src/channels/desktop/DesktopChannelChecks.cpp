/*
 * Screens the JSON texts that service programs send toward the desktop interface, and lets through
 * only fixed, content-free shapes. Each public test first caps the text's byte size. It then
 * decodes the text strictly into one object and checks keys and values against fixed vocabularies.
 * State events are matched through a static table of rows, one per event kind. A row lists the
 * exact key sets allowed besides "state", a value test per key, and an optional rule that spans
 * several keys. Nothing is cached between calls: the table is built once and then only read.
 */
#include "channels/desktop/DesktopChannelChecks.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/host/CompanionValidation.hpp"
#include "backend/host/PrivateBetaOperationFailureCode.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/pairing/PhoneCheckIn.hpp"
#include "platform/json/JsonMember.hpp"
#include "platform/json/JsonNumbers.hpp"

namespace kavri {

namespace {

using Words = std::initializer_list<std::string_view>;

// Recording identifiers are exactly 32 lowercase hex characters; phone key digests, below, are
// exactly 64.
constexpr std::size_t recordingIDLength = 32;
constexpr std::size_t phoneKeyDigestLength = 64;

// The text as a JSON object when it reads as one with no key repeated at any depth.
std::optional<Json> jsonObject(std::string_view text) {
    // Only the decoder's wire error is swallowed; any other exception from decoding propagates to
    // the caller.
    try {
        Json value = StrictOperationJSON::decode(text);
        if (value.is_object()) return value;
    } catch (const PrivateBetaOperationWireError&) {
    }
    return std::nullopt;
}

// The pointer aliases the string inside value, so it is valid only while value lives; non-strings
// give null, which every caller treats as a failed test.
const std::string* text(const Json& value) noexcept {
    return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

// Matching is exact and case-sensitive, so "Idle" does not match "idle"; a non-string value fails.
bool isOneOf(const Json& value, Words words) noexcept {
    const std::string* word = text(value);
    return word && std::find(words.begin(), words.end(), *word) != words.end();
}

// Both bounds are inclusive; the value must read as a whole 64-bit integer, and the tests show
// 10.0 and 1e2 counting while 2.5 and true do not.
bool isIntegerWithin(const Json& value, std::int64_t lowest, std::int64_t highest) noexcept {
    const auto whole = wholeInt64(value);
    return whole && *whole >= lowest && *whole <= highest;
}

bool isRecordingID(const Json& value) noexcept {
    const std::string* id = text(value);
    return id && CompanionValidation::isLowerHex(*id, recordingIDLength);
}

bool isUpperHexDigit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// Value tests of the state events' keys.

bool isAddress(const Json& value) {
    const std::string* address = text(value);
    return address && DesktopChannelChecks::isPairingAddress(*address);
}

bool isUnavailableReason(const Json& value) {
    return isOneOf(value, {"credentials", "link_start"});
}

bool isPairingCode(const Json& value) {
    const std::string* code = text(value);
    // Eleven characters: five uppercase hex digits, a hyphen at index 5, then five more, as in
    // "0A1B2-C3D4E"; lowercase hex or a hyphen elsewhere fails.
    if (!code || code->size() != 11) return false;
    for (std::size_t i = 0; i < code->size(); ++i) {
        if (i == 5 ? (*code)[i] != '-' : !isUpperHexDigit((*code)[i])) return false;
    }
    return true;
}

bool isPhoneKeyDigest(const Json& value) {
    const std::string* digest = text(value);
    return digest && CompanionValidation::isLowerHex(*digest, phoneKeyDigestLength);
}

bool isPhoneStanding(const Json& value) {
    const std::string* standing = text(value);
    return standing && PhoneStandings::fromRawValue(*standing).has_value();
}

bool isRecordingsStanding(const Json& value) {
    return isOneOf(value, {"none", "kept", "refused"});
}

bool isWaitingJobs(const Json& value) {
    return isIntegerWithin(value, 0, 32);
}

bool isJobAction(const Json& value) {
    return isOneOf(value, {"transcribe", "identify_speakers", "write_outline"});
}

bool isWaitingHeld(const Json& value) {
    // The set that a waiting job may be held by; it includes "sending" and "phone", which the
    // activity set below does not.
    return isOneOf(value, {"computer_busy", "phone_paused", "openrouter_line", "turn", "recording",
                           "sending", "phone"});
}

bool isOutcome(const Json& value) {
    return isOneOf(value, {"sent", "stopped", "failed"});
}

bool isFailureCode(const Json& value) {
    const std::string* code = text(value);
    return code && PrivateBetaOperationFailureCodes::fromRawValue(*code).has_value();
}

bool isAfter(const Json& value) {
    return isIntegerWithin(value, 0, 100'000);
}

bool isActivityHeld(const Json& value) {
    return isOneOf(value,
                   {"computer_busy", "phone_paused", "openrouter_line", "turn", "recording"});
}

bool isLink(const Json& value) {
    return isOneOf(value, {"network", "internet"});
}

bool isActivityAction(const Json& value) {
    return isOneOf(value, {"idle", "refresh", "transcribe", "identify_speakers", "copy_recording",
                           "update_recording", "delete_recording", "pull_changes",
                           "fetch_recording", "write_outline"});
}

bool isBoolean(const Json& value) {
    return value.is_boolean();
}

bool isCount(const Json& value) {
    return isIntegerWithin(value, 0, 10'000);
}

// Rules across keys.

bool reasonOnlyWhenFailed(const Json& event) {
    // Both phone_job_ended key sets contain "outcome", so at() always finds it here; a reason with
    // outcome "sent" or "stopped" fails.
    return !event.contains("reason") || event.at("outcome") == "failed";
}

bool activityConsistent(const Json& event) {
    // An idle or refresh activity must not name a recording.
    if (event.contains("recording") && isOneOf(event.at("action"), {"idle", "refresh"})) {
        return false;
    }
    // Every admitted activity key set carries "done" and "of" together, and both have already
    // passed isCount, so both optionals below hold values.
    if (!event.contains("done")) return true;
    const auto done = wholeInt64(event.at("done"));
    const auto of = wholeInt64(event.at("of"));
    // The "of" value must be at least 1 and not below "done": done 4 of 4 passes, done 5 of 4 and
    // done 0 of 0 fail.
    return *done >= 0 && *of >= 1 && *of <= 10'000 && *of >= *done;
}

// Pairs a key with the test its value must pass whenever the key is present.
struct KeyTest {
    std::string_view key;
    bool (*passes)(const Json&);
};

// One row serves every state name in states; an event passes only if its keys besides "state"
// equal one of keySets, each present key passes its test, and consistent, when set, holds.
struct StateRow {
    std::vector<std::string_view> states;
    // The admitted key sets besides "state".
    std::vector<std::vector<std::string_view>> keySets;
    std::vector<KeyTest> tests;
    bool (*consistent)(const Json& event) = nullptr;
};

// Built once on first use under C++ static initialisation rules, then only read. A state name
// should appear in at most one row, because rowOf returns the first match.
const std::vector<StateRow>& stateRows() {
    static const std::vector<StateRow> rows = {
        {{"idle", "confirmed", "backend_available", "backend_restored", "unpaired",
          "phone_replaced"},
         {{}},
         {}},
        {{"pair_window"}, {{}, {"address"}}, {{"address", isAddress}}},
        {{"backend_unavailable"}, {{}, {"reason"}}, {{"reason", isUnavailableReason}}},
        {{"pairing_code"}, {{"code"}}, {{"code", isPairingCode}}},
        {{"phone_takeover"}, {{}, {"phone"}}, {{"phone", isPhoneKeyDigest}}},
        {{"phone_check_in"}, {{"standing"}}, {{"standing", isPhoneStanding}}},
        {{"phone_recordings"}, {{"standing"}}, {{"standing", isRecordingsStanding}}},
        {{"phone_waiting"}, {{"jobs"}}, {{"jobs", isWaitingJobs}}},
        {{"phone_waiting_job"},
         {{"action", "recording", "held"}},
         {{"action", isJobAction}, {"recording", isRecordingID}, {"held", isWaitingHeld}}},
        {{"phone_job_ended"},
         {{"action", "recording", "outcome"}, {"action", "recording", "outcome", "reason"}},
         {{"action", isJobAction},
          {"recording", isRecordingID},
          {"outcome", isOutcome},
          {"reason", isFailureCode}},
         reasonOnlyWhenFailed},
        {{"phone_activity"},
         {{"link", "action", "contact"},
          {"link", "action", "contact", "recording"},
          {"link", "action", "contact", "recording", "after"},
          {"link", "action", "contact", "recording", "held"},
          {"link", "action", "contact", "recording", "after", "held"},
          {"link", "action", "contact", "recording", "done", "of"},
          {"link", "action", "contact", "recording", "done", "of", "after"},
          {"link", "action", "contact", "recording", "done", "of", "held"},
          {"link", "action", "contact", "recording", "done", "of", "after", "held"}},
         {{"after", isAfter},
          {"held", isActivityHeld},
          {"link", isLink},
          {"action", isActivityAction},
          {"contact", isBoolean},
          {"recording", isRecordingID},
          {"done", isCount},
          {"of", isCount}},
         activityConsistent},
    };
    return rows;
}

// Linear search over the rows; an unknown state gives null and the event is refused.
const StateRow* rowOf(std::string_view state) {
    for (const StateRow& row : stateRows()) {
        if (std::find(row.states.begin(), row.states.end(), state) != row.states.end()) return &row;
    }
    return nullptr;
}

// True when the event's keys besides "state" are exactly the set given (keys never repeat).
bool hasKeys(const Json& event, const std::vector<std::string_view>& keys) {
    // The extra one counts "state". Because the decoder refuses repeated keys, matching sizes and
    // all keys present mean the key sets are equal: {"state":"pair_window","address":"…"} has size
    // 2 = 1 + 1.
    if (event.size() != keys.size() + 1) return false;
    return std::all_of(keys.begin(), keys.end(),
                       [&](std::string_view key) { return member(event, key) != nullptr; });
}

}  // namespace

bool DesktopChannelChecks::isBackendID(std::string_view text) noexcept {
    // Example: 96 bytes of 'a' pass and 97 fail; bytes outside ASCII fail the character test
    // below.
    if (text.empty() || text.size() > maximumBackendIDBytes) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) ||
               std::string_view("._:/-").find(c) != std::string_view::npos;
    });
}

bool DesktopChannelChecks::isModelInstallEvent(std::string_view text) {
    // The size is capped before any parsing, so oversized text is never decoded.
    if (text.size() > maximumEventBytes) return false;
    const auto event = jsonObject(text);
    // Exactly four members plus the four lookups below means no other key is present.
    if (!event || event->size() != 4) return false;
    const Json* backend = member(*event, "backend");
    const Json* phase = member(*event, "phase");
    const Json* received = member(*event, "received");
    const Json* total = member(*event, "total");
    if (!backend || !phase || !received || !total) return false;
    if (!backend->is_string() || !isBackendID(backend->get_ref<const std::string&>())) return false;
    if (!isOneOf(*phase,
                 {"waiting", "downloading", "installed", "failed", "cancelled", "no_room"})) {
        return false;
    }
    const auto receivedBytes = wholeInt64(*received);
    const auto totalBytes = wholeInt64(*total);
    // The total must be positive and at least the received count: 0 of 1 and 10 of 10 pass, while
    // 0 of 0 and 11 of 10 fail.
    return receivedBytes && totalBytes && *receivedBytes >= 0 && *totalBytes > 0 &&
           *totalBytes >= *receivedBytes;
}

bool DesktopChannelChecks::isPairingAddress(std::string_view text) noexcept {
    // A cursor shared by both lambdas, so each step continues where the previous one stopped.
    std::size_t at = 0;
    // Takes one to `most` ASCII digits at the position; false when there are none or more.
    const auto digits = [&](std::size_t most) {
        const std::size_t start = at;
        while (at < text.size() && isDigit(text[at])) ++at;
        // Example: in "1234.1.1.1:1" the first group takes four digits, more than three, and
        // fails.
        return at > start && at - start <= most;
    };
    // The cursor advances even on a mismatch, but the whole parse then returns false, so the
    // overrun does no harm.
    const auto separator = [&](char c) { return at < text.size() && text[at++] == c; };
    if (!digits(3)) return false;
    for (int group = 0; group < 3; ++group) {
        if (!separator('.') || !digits(3)) return false;
    }
    return separator(':') && digits(5) && at == text.size();
}

bool DesktopChannelChecks::isContentFreeEvent(std::string_view text) {
    if (text.size() > maximumEventBytes) return false;
    const auto event = jsonObject(text);
    if (!event) return false;
    const Json* state = member(*event, "state");
    if (!state || !state->is_string()) return false;
    // Key sets are checked before the value tests, so the tests see only admitted keys, and absent
    // optional keys are skipped below.
    const StateRow* row = rowOf(state->get_ref<const std::string&>());
    if (!row) return false;
    if (std::none_of(row->keySets.begin(), row->keySets.end(),
                     [&](const auto& keys) { return hasKeys(*event, keys); })) {
        return false;
    }
    for (const KeyTest& test : row->tests) {
        const Json* value = member(*event, test.key);
        if (value && !test.passes(*value)) return false;
    }
    // Rows without a rule pass here once the key and value checks succeed.
    return !row->consistent || row->consistent(*event);
}

std::optional<Json> DesktopChannelChecks::googleAnswer(std::string_view text) {
    // An answer of exactly 16,384 bytes is still read; one byte more is refused.
    if (text.size() > maximumGoogleAnswerBytes) return std::nullopt;
    auto answer = jsonObject(text);
    if (!answer) return std::nullopt;
    const Json* signedIn = member(*answer, "signedIn");
    const Json* devices = member(*answer, "devices");
    if (!signedIn || !signedIn->is_boolean() || !devices || !devices->is_array()) {
        return std::nullopt;
    }
    // The whole object is returned, extra keys included; only the two named members are checked.
    return answer;
}

}  // namespace kavri
