/*
 * Checks, reads, writes and merges the person's shared settings. read() collects the JSON members
 * into a map sorted by key and checks each entry's shape with readSetting. It then passes the
 * entries to the constructor, which checks every key and value against admitted(). json() writes
 * back the same two-member shape, so read(json()) gives back an equal record. merged() combines
 * two records key by key. Each refusal is a PrivateBetaPersonSettingsError carrying a case and a
 * key, and its description is built from caseNames.
 */
#include "backend/recordings/PrivateBetaPersonSettings.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "platform/json/JsonMember.hpp"

namespace kavri {

namespace {

using Error = PrivateBetaPersonSettingsError;

// Indexed by the Case's underlying value, so the order here must match the enum's declaration
// order. For example, notAdmitted is 2 and picks "notAdmitted"; the same number becomes the error
// code.
constexpr std::array<std::string_view, 4> caseNames = {"unreadable", "notShared", "notAdmitted",
                                                       "notARecord"};

// The value is never part of the text. notARecord has an empty key and gives just "notARecord";
// notShared with "theme-v1" gives notShared (key "theme-v1").
std::string describe(Error::Case kind, const std::string& key) {
    std::string text(caseNames[static_cast<std::size_t>(kind)]);
    if (!key.empty()) text += " (key \"" + key + "\")";
    return text;
}

std::optional<PrivateBetaPersonSettings::Setting> readSetting(const Json& entry) {
    // Exactly two members are required, so an entry with a third member is unreadable even when
    // "value" and "changedAtUtc" are both well formed.
    if (!entry.is_object() || entry.size() != 2) return std::nullopt;
    const Json* value = member(entry, "value");
    const Json* changedAt = member(entry, "changedAtUtc");
    // An empty value is refused here as a shape error, so it reports unreadable rather than
    // notAdmitted.
    if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty())
        return std::nullopt;
    if (changedAt == nullptr || !changedAt->is_string()) return std::nullopt;
    const auto time = PrivateBetaOperationUTC::date(changedAt->get_ref<const std::string&>());
    // A time text that PrivateBetaOperationUTC::date cannot parse makes the whole entry
    // unreadable.
    if (!time) return std::nullopt;
    return PrivateBetaPersonSettings::Setting(value->get<std::string>(), *time);
}

}  // namespace

// The error code is the case's position in Case, the same index that describe uses.
PrivateBetaPersonSettingsError::PrivateBetaPersonSettingsError(Case kind, std::string key)
    : KavriError("PrivateBetaPersonSettingsError",
                 "CompanionBackendCore.PrivateBetaPersonSettingsError", static_cast<int>(kind),
                 describe(kind, key)),
      kind_(kind),
      key_(std::move(key)) {}

Error Error::unreadable(std::string key) {
    return {Case::unreadable, std::move(key)};
}
Error Error::notShared(std::string key) {
    return {Case::notShared, std::move(key)};
}
Error Error::notAdmitted(std::string key) {
    return {Case::notAdmitted, std::move(key)};
}
Error Error::notARecord() {
    return {Case::notARecord, {}};
}

// The canonical time is whole milliseconds, so 1.5 ms past a second is stored as 1 ms.
PrivateBetaPersonSettings::Setting::Setting(std::string value,
                                            std::chrono::system_clock::time_point changedAt)
    : value(std::move(value)), changedAt(PrivateBetaOperationUTC::canonical(changedAt)) {}

PrivateBetaPersonSettings::Setting::Setting(std::string value, UtcMilliseconds changedAt)
    : value(std::move(value)), changedAt(changedAt) {}

const PrivateBetaPersonSettings::Admitted& PrivateBetaPersonSettings::admitted() {
    // Built once, on the first call, and shared afterwards. Values are compared exactly, so "EN"
    // is not admitted where "en" is.
    static const Admitted table = {
        {"app-language-v1", {"da", "device", "en"}},
        {"clock-format-v1", {"twelve", "twentyFour"}},
        {std::string(dataBackendAudio), {"kept", "leftOut"}},
        {"transcription-language-v1", {"automatic", "danish", "english"}},
    };
    return table;
}

const PrivateBetaPersonSettings& PrivateBetaPersonSettings::empty() {
    static const PrivateBetaPersonSettings none;
    return none;
}

// Entries is an ordered map, so keys are checked in ascending order and the first offending key is
// the one thrown. For each key, the key is checked before its value. entries_ is only set once
// every check has passed.
PrivateBetaPersonSettings::PrivateBetaPersonSettings(Entries entries) {
    for (const auto& [key, setting] : entries) {
        const auto row = admitted().find(key);
        if (row == admitted().end()) throw Error::notShared(key);
        if (!row->second.contains(setting.value)) throw Error::notAdmitted(key);
    }
    entries_ = std::move(entries);
}

PrivateBetaPersonSettings PrivateBetaPersonSettings::read(const Json* json) {
    if (json == nullptr || !json->is_object()) throw Error::notARecord();
    // The string_views point into json's own keys, so they stay valid only while json does.
    std::map<std::string_view, const Json*> members;
    for (const auto& [key, entry] : json->items()) members.emplace(key, &entry);
    // Visited in ascending key order, so the key named is always the same one.
    Entries entries;
    // Every entry's shape is checked before the constructor checks admission. An unreadable later
    // key therefore wins over a non-admitted earlier one.
    for (const auto& [key, entry] : members) {
        auto setting = readSetting(*entry);
        if (!setting) throw Error::unreadable(std::string(key));
        // The keys arrive in ascending order, so a hint at the end places each one without a
        // search.
        entries.emplace_hint(entries.end(), std::string(key), std::move(*setting));
    }
    return PrivateBetaPersonSettings(std::move(entries));
}

Json PrivateBetaPersonSettings::json() const {
    Json object = Json::object();
    for (const auto& [key, setting] : entries_) {
        object[key] =
            Json::object({{"value", setting.value},
                          {"changedAtUtc", PrivateBetaOperationUTC::string(setting.changedAt)}});
    }
    return object;
}

// Both records already passed admission, so the combination needs no further checks.
PrivateBetaPersonSettings PrivateBetaPersonSettings::merged(
    const PrivateBetaPersonSettings& other) const {
    PrivateBetaPersonSettings result = *this;
    for (const auto& [key, theirs] : other.entries_) {
        // A key only in other is added as it is; an existing key falls through to the comparison
        // below.
        auto [place, added] = result.entries_.emplace(key, theirs);
        if (added) continue;
        Setting& mine = place->second;
        // Admitted values are ASCII, so byte order is scalar order.
        if (theirs.changedAt > mine.changedAt ||
            (theirs.changedAt == mine.changedAt && mine.value < theirs.value)) {
            mine = theirs;
        }
    }
    return result;
}

}  // namespace kavri
