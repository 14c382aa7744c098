/*
 * Converts the cloud model settings between their five-key JSON record and typed per-stage maps,
 * and enforces the record's rules. `read` checks the JSON shape and types, then hands the values
 * to the constructor, which checks key shape, the stage set and model slugs. The two constructors
 * differ only in how times arrive. Most failures throw PrivateBetaOperationError::invalidValue,
 * but the per-stage model object and the models time throw KavriRulesError::refused with a
 * sentence. `json` writes the same shape back, so a read record reads again as equal.
 */
#include "backend/models/PrivateBetaOpenRouterSettings.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "platform/json/JsonMember.hpp"
#include "platform/text/RawValues.hpp"
#include "rules/KavriRulesError.hpp"
#include "rules/openrouter/OpenRouterCall.hpp"

namespace kavri {

namespace {

using Settings = PrivateBetaOpenRouterSettings;

// Parallel arrays: each enum value's position must hold its raw text, because rawValue indexes by
// the enum's underlying value. A new case must be added to both in enum order.
constexpr std::array<PrivateBetaStageBackend, 2> backendCases = {
    PrivateBetaStageBackend::computer, PrivateBetaStageBackend::openRouter};
constexpr std::array<std::string_view, 2> backendRawValues = {"computer", "openrouter"};

// Takes nothing from the input, so a rejected value, the key included, cannot reach the error.
void require(bool condition) {
    if (!condition) throw PrivateBetaOperationError::invalidValue();
}

bool isStageName(std::string_view name) {
    return std::find(Settings::stageNames.begin(), Settings::stageNames.end(), name) !=
           Settings::stageNames.end();
}

// True when the object's keys are exactly the three stage names.
bool namesTheStages(const Json& object) {
    // JSON object keys are unique, so a matching count plus all three names present means exactly
    // these three keys.
    if (!object.is_object() || object.size() != Settings::stageNames.size()) return false;
    return std::all_of(Settings::stageNames.begin(), Settings::stageNames.end(),
                       [&](std::string_view name) { return member(object, name) != nullptr; });
}

// Truncates to whole milliseconds; an absent time stays absent.
std::optional<UtcMilliseconds> cut(
    const std::optional<std::chrono::system_clock::time_point>& time) {
    if (!time) return std::nullopt;
    return PrivateBetaOperationUTC::canonical(*time);
}

std::optional<UtcMilliseconds> readModelsChangedAt(const Json& value) {
    if (value.is_null()) return std::nullopt;
    // Null means no time was recorded; any other non-text is refused.
    if (!value.is_string())
        throw KavriRulesError::refused(
            "the time the OpenRouter models were chosen is neither a time nor null");
    // Text that does not parse as canonical UTC is refused, for example text without the ".000"
    // milliseconds.
    const auto time = PrivateBetaOperationUTC::date(value.get_ref<const std::string&>());
    if (!time)
        throw KavriRulesError::refused(
            "the time the OpenRouter models were chosen is not canonical UTC");
    return time;
}

Json utcOrNull(const std::optional<UtcMilliseconds>& time) {
    return time ? Json(PrivateBetaOperationUTC::string(*time)) : Json(nullptr);
}

}  // namespace

std::string_view PrivateBetaStageBackends::rawValue(PrivateBetaStageBackend backend) noexcept {
    // No bounds check; relies on the enum having exactly the two listed cases.
    return backendRawValues[static_cast<std::size_t>(backend)];
}

std::optional<PrivateBetaStageBackend> PrivateBetaStageBackends::fromRawValue(
    std::string_view text) noexcept {
    return caseWithRawValue(backendCases, backendRawValues, text);
}

// Cuts both times, then delegates, so every rule is checked in one constructor.
PrivateBetaOpenRouterSettings::PrivateBetaOpenRouterSettings(
    std::optional<std::string> key, Stages stages, Models models,
    std::optional<std::chrono::system_clock::time_point> modelsChangedAt,
    std::chrono::system_clock::time_point changedAt)
    : PrivateBetaOpenRouterSettings(std::move(key), std::move(stages), std::move(models),
                                    cut(modelsChangedAt),
                                    PrivateBetaOperationUTC::canonical(changedAt)) {}

PrivateBetaOpenRouterSettings::PrivateBetaOpenRouterSettings(
    std::optional<std::string> key, Stages stages, Models models,
    std::optional<UtcMilliseconds> modelsChangedAt, UtcMilliseconds changedAt) {
    // A map cannot hold duplicate names, so a matching size with only stage names means exactly
    // the three stages.
    require(!key || OpenRouterKeyShape::isKey(*key));
    require(stages.size() == stageNames.size() &&
            std::all_of(stages.begin(), stages.end(),
                        [](const auto& entry) { return isStageName(entry.first); }));
    // Without a key, a single openRouter stage fails the whole record.
    require(key || std::none_of(stages.begin(), stages.end(), [](const auto& entry) {
                return entry.second == PrivateBetaStageBackend::openRouter;
            }));
    // Models may leave stages out, which means no model there. An empty or spaced slug fails here,
    // not in `models`.
    require(std::all_of(models.begin(), models.end(), [](const auto& entry) {
        return isStageName(entry.first) && OpenRouterKeyShape::isModel(entry.second);
    }));
    // Members are set only after every check, so a throw leaves no half-built record.
    key_ = std::move(key);
    stages_ = std::move(stages);
    models_ = std::move(models);
    modelsChangedAt_ = modelsChangedAt;
    changedAt_ = changedAt;
}

PrivateBetaOpenRouterSettings PrivateBetaOpenRouterSettings::read(const Json& json) {
    static const std::set<std::string_view> keys = {"key", "stages", "models", "modelsChangedAtUtc",
                                                    "changedAtUtc"};
    // Exactly five members, each of the listed names. An extra one such as "version" fails the
    // size test.
    require(json.is_object() && json.size() == keys.size() &&
            std::all_of(keys.begin(), keys.end(),
                        [&](std::string_view name) { return member(json, name) != nullptr; }));
    const Json& keyValue = *member(json, "key");
    require(keyValue.is_null() || keyValue.is_string());
    const Json& stagesValue = *member(json, "stages");
    require(stagesValue.is_object());
    const Json& changedAtValue = *member(json, "changedAtUtc");
    require(changedAtValue.is_string());
    const auto changedAt =
        PrivateBetaOperationUTC::date(changedAtValue.get_ref<const std::string&>());
    // The change time is required; only the models time may be null.
    require(changedAt.has_value());
    Stages stages;
    // Stage names are not checked here; the constructor rejects any missing or extra stage.
    for (const auto& [name, backend] : stagesValue.items()) {
        require(backend.is_string());
        const auto side =
            PrivateBetaStageBackends::fromRawValue(backend.get_ref<const std::string&>());
        require(side.has_value());
        stages.emplace(name, *side);
    }
    // The models time and the model object are read last, so a record failing earlier checks
    // reports invalidValue instead of their refusals.
    const auto modelsChangedAt = readModelsChangedAt(*member(json, "modelsChangedAtUtc"));
    Models chosen = models(member(json, "models"));
    std::optional<std::string> key;
    if (keyValue.is_string()) key = keyValue.get<std::string>();
    return {std::move(key), std::move(stages), std::move(chosen), modelsChangedAt, *changedAt};
}

Json PrivateBetaOpenRouterSettings::json() const {
    Json stages = Json::object();
    for (const auto& [name, backend] : stages_)
        stages[name] = std::string(PrivateBetaStageBackends::rawValue(backend));
    // The key is written as it is; only operator<< hides it.
    return Json::object({{"key", key_ ? Json(*key_) : Json(nullptr)},
                         {"stages", std::move(stages)},
                         {"models", modelsJSON(models_)},
                         {"modelsChangedAtUtc", utcOrNull(modelsChangedAt_)},
                         {"changedAtUtc", PrivateBetaOperationUTC::string(changedAt_)}});
}

PrivateBetaOpenRouterSettings::Models PrivateBetaOpenRouterSettings::models(const Json* json) {
    // A null pointer means the member is absent and is refused like a wrong stage set.
    if (json == nullptr || !namesTheStages(*json))
        throw KavriRulesError::refused(
            "the OpenRouter models do not name exactly the three stages");
    Models chosen;
    for (const auto& [name, model] : json->items()) {
        // A null stage is left out of the map, which `model` then reports as none.
        if (model.is_null()) continue;
        if (!model.is_string())
            throw KavriRulesError::refused("an OpenRouter model is neither a name nor null");
        chosen.emplace(name, model.get<std::string>());
    }
    return chosen;
}

Json PrivateBetaOpenRouterSettings::modelsJSON(const Models& models) {
    Json object = Json::object();
    // Walks stageNames, not the map. A missing stage is written as null, and a name outside the
    // three is dropped.
    for (const auto name : stageNames) {
        const auto found = models.find(name);
        object[std::string(name)] = found == models.end() ? Json(nullptr) : Json(found->second);
    }
    return object;
}

std::optional<std::string> PrivateBetaOpenRouterSettings::model(std::string_view stage) const {
    const auto found = models_.find(stage);
    if (found == models_.end()) return std::nullopt;
    return found->second;
}

PrivateBetaStageBackend PrivateBetaOpenRouterSettings::backend(std::string_view stage) const {
    const auto found = stages_.find(stage);
    // A stage not in the map, or an unknown name, falls back to computer.
    return found == stages_.end() ? PrivateBetaStageBackend::computer : found->second;
}

bool PrivateBetaOpenRouterSettings::isNewer(
    const std::optional<PrivateBetaOpenRouterSettings>& other) const {
    // Strictly later: a record with the same change time is not newer, so equal records do not
    // replace each other.
    return !other || changedAt_ > other->changedAt_;
}

// Prints no field at all, so logging a record never shows its key.
std::ostream& operator<<(std::ostream& out, const PrivateBetaOpenRouterSettings&) {
    return out << "PrivateBetaOpenRouterSettings(redacted)";
}

}  // namespace kavri
