#pragma once
// The person's settings shared by all their devices (app language, clock format, audio in the
// data backend, transcription language), each with the time it was chosen. Two copies merge per
// key: the later choice wins, a tie goes to the greater value, so the result does not depend on
// which copy merges which. Immutable values; any thread.

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "platform/errors/KavriError.hpp"
#include "platform/json/Json.hpp"
#include "platform/time/UtcMilliseconds.hpp"

namespace kavri {

// A settings record refused. The description names the case and the key, never a value.
class PrivateBetaPersonSettingsError : public KavriError {
  public:
    enum class Case { unreadable, notShared, notAdmitted, notARecord };

    static PrivateBetaPersonSettingsError unreadable(std::string key);
    static PrivateBetaPersonSettingsError notShared(std::string key);
    static PrivateBetaPersonSettingsError notAdmitted(std::string key);
    static PrivateBetaPersonSettingsError notARecord();

    Case kind() const noexcept { return kind_; }
    // Empty for notARecord.
    const std::string& key() const noexcept { return key_; }
    bool operator==(const PrivateBetaPersonSettingsError& other) const {
        return kind_ == other.kind_ && key_ == other.key_;
    }

  private:
    PrivateBetaPersonSettingsError(Case kind, std::string key);
    Case kind_;
    std::string key_;
};

class PrivateBetaPersonSettings {
  public:
    struct Setting {
        // Cuts changedAt to whole milliseconds; refuses nothing.
        Setting(std::string value, std::chrono::system_clock::time_point changedAt);
        // A time already in whole milliseconds, of any year the UTC text can name.
        Setting(std::string value, UtcMilliseconds changedAt);
        std::string value;
        UtcMilliseconds changedAt;
        bool operator==(const Setting&) const = default;
    };
    using Entries = std::map<std::string, Setting, std::less<>>;
    using Admitted = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

    static constexpr std::string_view dataBackendAudio = "data-backend-audio-v1";
    // The admitted keys and, per key, its admitted values.
    static const Admitted& admitted();
    static const PrivateBetaPersonSettings& empty();

    PrivateBetaPersonSettings() = default;
    // Checks the keys in ascending order; throws PrivateBetaPersonSettingsError notShared or
    // notAdmitted naming the first offending key.
    explicit PrivateBetaPersonSettings(Entries entries);
    // Reads a decoded value (null pointer: absent). Throws PrivateBetaPersonSettingsError:
    // notARecord, unreadable (every entry's shape is checked, in ascending key order, before any
    // admission), notShared, notAdmitted.
    static PrivateBetaPersonSettings read(const Json* json);
    // One member per entry: {"value", "changedAtUtc"}.
    Json json() const;
    // Per key the later choice, on equal times the greater value. Never throws.
    PrivateBetaPersonSettings merged(const PrivateBetaPersonSettings& other) const;

    const Entries& entries() const noexcept { return entries_; }
    bool operator==(const PrivateBetaPersonSettings&) const = default;

  private:
    Entries entries_;
};

}  // namespace kavri
