#pragma once
// The person's choices for the cloud model service as phone and computer exchange them: which
// side runs each engine stage, the cloud model per stage and the person's key. The key is a
// secret: the record's text form hides it, and no refusal or log line carries it. Immutable
// values; any thread.

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/json/Json.hpp"
#include "platform/time/UtcMilliseconds.hpp"

namespace kavri {

// Which side runs a stage.
enum class PrivateBetaStageBackend { computer, openRouter };

struct PrivateBetaStageBackends {
    // "computer" or "openrouter".
    static std::string_view rawValue(PrivateBetaStageBackend backend) noexcept;
    // Exact comparison; none for any other text.
    static std::optional<PrivateBetaStageBackend> fromRawValue(std::string_view text) noexcept;
};

class PrivateBetaOpenRouterSettings {
  public:
    using Stages = std::map<std::string, PrivateBetaStageBackend, std::less<>>;
    using Models = std::map<std::string, std::string, std::less<>>;

    // "transcription", "speakers", "outlines".
    static constexpr std::array<std::string_view, 3> stageNames = {"transcription", "speakers",
                                                                   "outlines"};

    // Throws PrivateBetaOperationError::invalidValue unless: a given key has the shape of a
    // cloud key; stages names exactly the three stages; without a key no stage is openRouter;
    // every model is under a stage name and has the shape of a model slug. Times are cut to
    // whole milliseconds.
    PrivateBetaOpenRouterSettings(
        std::optional<std::string> key, Stages stages, Models models,
        std::optional<std::chrono::system_clock::time_point> modelsChangedAt,
        std::chrono::system_clock::time_point changedAt);
    // The same with times already in whole milliseconds, of any year the UTC text can name.
    PrivateBetaOpenRouterSettings(std::optional<std::string> key, Stages stages, Models models,
                                  std::optional<UtcMilliseconds> modelsChangedAt,
                                  UtcMilliseconds changedAt);
    // Reads the five-key object. Throws PrivateBetaOperationError::invalidValue, or
    // KavriRulesError::refused for the model object and "modelsChangedAtUtc".
    static PrivateBetaOpenRouterSettings read(const Json& json);
    Json json() const;

    // The per-stage model object: exactly the three stage keys, each a text or null. Throws
    // KavriRulesError::refused. (null pointer: absent)
    static Models models(const Json* json);
    // The three stage keys, each the map's text or null; other names are not written.
    static Json modelsJSON(const Models& models);

    // None when the stage has no model.
    std::optional<std::string> model(std::string_view stage) const;
    // computer for a name that is not a stage.
    PrivateBetaStageBackend backend(std::string_view stage) const;
    // True for no other record, else when changedAt is strictly later than the other's.
    bool isNewer(const std::optional<PrivateBetaOpenRouterSettings>& other) const;

    const std::optional<std::string>& key() const noexcept { return key_; }
    const Stages& stages() const noexcept { return stages_; }
    const Models& models() const noexcept { return models_; }
    const std::optional<UtcMilliseconds>& modelsChangedAt() const noexcept {
        return modelsChangedAt_;
    }
    UtcMilliseconds changedAt() const noexcept { return changedAt_; }

    bool operator==(const PrivateBetaOpenRouterSettings&) const = default;

  private:
    std::optional<std::string> key_;
    Stages stages_;
    Models models_;
    std::optional<UtcMilliseconds> modelsChangedAt_;
    UtcMilliseconds changedAt_;
};

// "PrivateBetaOpenRouterSettings(redacted)", whatever the record holds.
std::ostream& operator<<(std::ostream& out, const PrivateBetaOpenRouterSettings& settings);

}  // namespace kavri
