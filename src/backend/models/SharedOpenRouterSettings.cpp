/*
 * Reads, validates, writes and merges the settings file shared with the phone, which records which
 * side runs each stage, the chosen models and when they changed. load and fromFileBytes decode
 * strictly and rebuild settings only when the top-level keys, the stages, the models and both
 * times all pass, and any failure gives none. choose and keyChanged start from the kept file, or
 * without one from the active-backend files, and save with a changedAt strictly after the kept
 * one. apply and answer compare changedAt with the phone's record so that only a strictly newer
 * side wins, and end leaves a marker for endPending to retry when the key cannot be removed.
 */
#include "backend/models/SharedOpenRouterSettings.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/host/FileSecurity.hpp"
#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "logging/KavriLog.hpp"
#include "platform/json/JsonMember.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/system/WholeFile.hpp"
#include "platform/text/Utf8.hpp"
#include "rules/openrouter/OpenRouterCall.hpp"

namespace kavri {

namespace {

using Settings = SharedOpenRouterSettings;
using Path = std::filesystem::path;

// Backend ids beginning with this prefix count as cloud, and every other id, an empty one too,
// counts as the computer.
constexpr std::string_view cloudPrefix = "openrouter:";
// The longest active-backend file that can name a backend.
constexpr std::size_t activeFileBytes = 256;

// The exact top-level keys of a settings file; a missing or an extra key refuses the file.
constexpr std::array<std::string_view, 5> fileKeys = {"version", "stages", "models",
                                                      "modelsChangedAtUtc", "changedAtUtc"};

// Equal sizes together with the presence of every listed key rule out extra members, provided the
// list itself has no repeats.
bool hasExactly(const Json& object, const auto& keys) {
    return object.is_object() && object.size() == keys.size() &&
           std::all_of(keys.begin(), keys.end(),
                       [&](std::string_view key) { return member(object, key) != nullptr; });
}

// A non-string or text that PrivateBetaOperationUTC::date refuses gives none; the tests refuse
// "2026-01-02" and the number 5.
std::optional<UtcMilliseconds> utcText(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return PrivateBetaOperationUTC::date(value.get_ref<const std::string&>());
}

// Needs exactly the stage names, each with a string that fromRawValue accepts; the tests refuse
// "OpenRouter" in capitals and a fourth stage.
std::optional<Settings::Stages> stagesOf(const Json& object) {
    if (!hasExactly(object, PrivateBetaOpenRouterSettings::stageNames)) return std::nullopt;
    Settings::Stages stages;
    for (const auto& [name, value] : object.items()) {
        if (!value.is_string()) return std::nullopt;
        const auto side =
            PrivateBetaStageBackends::fromRawValue(value.get_ref<const std::string&>());
        if (!side) return std::nullopt;
        stages.emplace(name, *side);
    }
    return stages;
}

// Checks run in order: keys, version, stages, models, model shapes, changedAt, then
// modelsChangedAt, and the first failure answers none.
std::optional<Settings> settingsOf(const Json& file) {
    if (!hasExactly(file, fileKeys)) return std::nullopt;
    const Json& versionValue = *member(file, "version");
    if (!versionValue.is_string() ||
        versionValue.get_ref<const std::string&>() != Settings::version)
        return std::nullopt;
    const auto stages = stagesOf(*member(file, "stages"));
    if (!stages) return std::nullopt;
    Settings::Models models;
    // A KavriError from the models parser, such as for a number or a missing stage in the tests,
    // becomes none here.
    try {
        models = PrivateBetaOpenRouterSettings::models(member(file, "models"));
    } catch (const KavriError&) {
        return std::nullopt;
    }
    // Every model entry must also pass OpenRouterKeyShape::isModel; the tests refuse "a model"
    // with a space.
    if (!std::all_of(models.begin(), models.end(),
                     [](const auto& entry) { return OpenRouterKeyShape::isModel(entry.second); }))
        return std::nullopt;
    const auto changedAt = utcText(*member(file, "changedAtUtc"));
    if (!changedAt) return std::nullopt;
    const Json& modelsTime = *member(file, "modelsChangedAtUtc");
    std::optional<UtcMilliseconds> modelsChangedAt;
    // Null alone stands for no recorded model change; any other value must be a valid time or the
    // file is refused.
    if (!modelsTime.is_null()) {
        modelsChangedAt = utcText(modelsTime);
        if (!modelsChangedAt) return std::nullopt;
    }
    return Settings(*stages, std::move(models), modelsChangedAt, *changedAt);
}

bool isPresent(const Path& path) {
    // With an error_code, a failed lookup answers false instead of throwing.
    std::error_code error;
    return std::filesystem::exists(path, error);
}

bool isCloudID(std::string_view backendID) {
    return backendID.starts_with(cloudPrefix);
}

// Which side runs each stage by the person's own active-backend files alone.
Settings::Stages ownStages(const Path& stateDirectory) {
    Settings::Stages stages;
    for (const EngineStage stage : EngineStages::allCases) {
        // Reads at most activeFileBytes, and a longer, missing or unreadable file, or one not
        // valid UTF-8, counts as the computer. The tests show a 311-byte cloud id reading as the
        // computer.
        const auto bytes = WholeFile::read(stateDirectory / EngineStages::activeFileName(stage),
                                           activeFileBytes, WholeFile::Longer::refuse);
        const bool cloud = bytes && utf8::isValid(*bytes) && isCloudID(*bytes);
        stages.emplace(EngineStages::rawValue(stage), cloud ? PrivateBetaStageBackend::openRouter
                                                            : PrivateBetaStageBackend::computer);
    }
    return stages;
}

// The kept settings, or the person's own stages without models, as the start of a change here.
Settings keptOrOwn(const std::optional<Settings>& kept, const Path& stateDirectory) {
    // Without a kept file the start has no models, no models time and a zero changedAt, so
    // changeTime then takes the present time as it is.
    if (kept) return *kept;
    return Settings(ownStages(stateDirectory), {}, std::nullopt, UtcMilliseconds{});
}

// A change made here moves changedAt forward by at least one millisecond.
UtcMilliseconds changeTime(std::chrono::system_clock::time_point now,
                           const std::optional<Settings>& kept) {
    // Example: with a kept changedAt of 10:00:00.000, a clock at 09:00 gives 10:00:00.001, a clock
    // at 10:00:05 gives 10:00:05.000, and without a kept file the canonical now is used.
    const UtcMilliseconds cut = PrivateBetaOperationUTC::canonical(now);
    if (kept && cut <= kept->changedAt()) return kept->changedAt() + std::chrono::milliseconds(1);
    return cut;
}

void saveChange(const Settings& base, const std::optional<Settings>& kept,
                const Path& stateDirectory, std::chrono::system_clock::time_point now) {
    // Rebuilds the settings instead of changing base, whose changedAt is still the kept or zero
    // time.
    Settings(base.stages(), base.models(), base.modelsChangedAt(), changeTime(now, kept))
        .save(stateDirectory);
}

void removeQuietly(const Path& path) {
    std::error_code ignored;
    // Ignores every error, a missing file included.
    std::filesystem::remove(path, ignored);
}

}  // namespace

// canonical cuts to whole milliseconds; the tests show .1236 seconds becoming .123.
SharedOpenRouterSettings::SharedOpenRouterSettings(
    Stages stages, Models models,
    std::optional<std::chrono::system_clock::time_point> modelsChangedAt,
    std::chrono::system_clock::time_point changedAt)
    : stages_(std::move(stages)),
      models_(std::move(models)),
      changedAt_(PrivateBetaOperationUTC::canonical(changedAt)) {
    if (modelsChangedAt) modelsChangedAt_ = PrivateBetaOperationUTC::canonical(*modelsChangedAt);
}

// Takes the times as they are, already in milliseconds; load and this file's own rebuilds use it.
SharedOpenRouterSettings::SharedOpenRouterSettings(Stages stages, Models models,
                                                   std::optional<UtcMilliseconds> modelsChangedAt,
                                                   UtcMilliseconds changedAt)
    : stages_(std::move(stages)),
      models_(std::move(models)),
      modelsChangedAt_(modelsChangedAt),
      changedAt_(changedAt) {}

std::optional<SharedOpenRouterSettings> SharedOpenRouterSettings::load(
    const Path& stateDirectory) noexcept {
    try {
        const auto bytes =
            WholeFile::read(stateDirectory / fileName, maximumBytes, WholeFile::Longer::refuse);
        if (!bytes) return std::nullopt;
        return fromFileBytes(*bytes);
    } catch (...) {
        return std::nullopt;  // only a lack of memory lands here
    }
}

std::optional<SharedOpenRouterSettings> SharedOpenRouterSettings::fromFileBytes(
    std::string_view bytes) noexcept {
    // Bytes that come here directly, not through load, face the same limit.
    if (bytes.size() > maximumBytes) return std::nullopt;
    try {
        // Decode errors, such as a repeated key, empty bytes or text that is not JSON, end in the
        // catch and give none.
        return settingsOf(StrictOperationJSON::decode(bytes));
    } catch (...) {
        return std::nullopt;
    }
}

std::string SharedOpenRouterSettings::fileBytes() const {
    Json stages = Json::object();
    // Writes whatever stage names stages_ holds; modelsJSON writes models_, and the tests show a
    // stage without a model written as null.
    for (const auto& [name, side] : stages_)
        stages[name] = std::string(PrivateBetaStageBackends::rawValue(side));
    const Json file =
        Json::object({{"version", std::string(version)},
                      {"stages", std::move(stages)},
                      {"models", PrivateBetaOpenRouterSettings::modelsJSON(models_)},
                      {"modelsChangedAtUtc",
                       modelsChangedAt_ ? Json(PrivateBetaOperationUTC::string(*modelsChangedAt_))
                                        : Json(nullptr)},
                      {"changedAtUtc", PrivateBetaOperationUTC::string(changedAt_)}});
    return JsonWriter::platformStyle(file);
}

void SharedOpenRouterSettings::save(const Path& stateDirectory) const {
    // Writes through FileSecurity atomically, so readers of the file never see it half written.
    FileSecurity::write(fileBytes(), stateDirectory / fileName, FileSecurity::WriteOption::atomic);
}

bool SharedOpenRouterSettings::isKept(const Path& stateDirectory) {
    return isPresent(stateDirectory / fileName);
}

// A cloud backendID always passes, and so does any id when no valid file is kept or the stage is
// missing from it. Only a stage kept on openRouter together with a non-cloud id is refused.
void SharedOpenRouterSettings::requireRunnable(std::string_view stage, std::string_view backendID,
                                               const Path& stateDirectory) {
    const auto kept = load(stateDirectory);
    if (!kept || isCloudID(backendID)) return;
    const auto entry = kept->stages().find(stage);
    if (entry != kept->stages().end() && entry->second == PrivateBetaStageBackend::openRouter)
        throw CompanionBackendError::openRouterUnavailable();
}

void SharedOpenRouterSettings::choose(std::string_view backendID, EngineStage stage,
                                      const Path& stateDirectory,
                                      std::chrono::system_clock::time_point now) {
    // Only the side of one stage changes; models stay as kept, so choosing a cloud id does not
    // record its model name.
    const auto kept = load(stateDirectory);
    Settings base = keptOrOwn(kept, stateDirectory);
    // Writes stages_ directly, which works because this is a member function.
    base.stages_[std::string(EngineStages::rawValue(stage))] =
        isCloudID(backendID) ? PrivateBetaStageBackend::openRouter
                             : PrivateBetaStageBackend::computer;
    saveChange(base, kept, stateDirectory, now);
}

void SharedOpenRouterSettings::keyChanged(bool removed, const Path& stateDirectory,
                                          std::chrono::system_clock::time_point now) {
    const auto kept = load(stateDirectory);
    // With removed false the stages stay as they are and only changedAt moves forward, which makes
    // this copy newer than a phone copy saved earlier.
    Settings base = keptOrOwn(kept, stateDirectory);
    if (removed) {
        for (auto& entry : base.stages_) entry.second = PrivateBetaStageBackend::computer;
    }
    saveChange(base, kept, stateDirectory, now);
}

void SharedOpenRouterSettings::apply(const std::optional<PrivateBetaOpenRouterSettings>& phone,
                                     const Path& stateDirectory, const StoreKey& storeKey,
                                     const RemoveKey& removeKey) {
    if (!phone) return;
    const auto kept = load(stateDirectory);
    // Equal times keep the kept copy, so the phone's copy must be strictly newer. Without a kept
    // file any phone record is taken, even an old one.
    if (kept && phone->changedAt() <= kept->changedAt()) return;
    // The key is handled before saving and a refusal only logs, so the settings are saved even
    // when the key was not kept. The warnings never include the key.
    if (phone->key()) {
        if (!storeKey(*phone->key()))
            KavriLog::warning("openrouter",
                              "the phone's OpenRouter key was not kept on this computer");
    } else if (!removeKey()) {
        KavriLog::warning("openrouter",
                          "the OpenRouter key the phone removed could not be removed here");
    }
    // The phone's times are saved as they are, not moved forward.
    Settings(phone->stages(), phone->models(), phone->modelsChangedAt(), phone->changedAt())
        .save(stateDirectory);
}

std::optional<PrivateBetaOpenRouterSettings> SharedOpenRouterSettings::answer(
    const std::optional<PrivateBetaOpenRouterSettings>& phone, const Path& stateDirectory,
    const StoredKey& key) {
    const auto kept = load(stateDirectory);
    if (!kept) return std::nullopt;
    // An equal or newer phone copy gets no answer.
    if (phone && kept->changedAt() <= phone->changedAt()) return std::nullopt;
    const auto storedKey = key();
    // A stored key of the wrong shape gives no answer at all; the tests refuse "short".
    if (storedKey && !OpenRouterKeyShape::isKey(*storedKey)) return std::nullopt;
    Stages stages = kept->stages();
    // Only the copy sent changes; the kept file keeps its openRouter entries.
    if (!storedKey) {
        for (auto& entry : stages) entry.second = PrivateBetaStageBackend::computer;
    }
    try {
        // The record's own checks are the shape rules of the answer: three stages, model
        // entries under stage names with the shape of a model name.
        return PrivateBetaOpenRouterSettings(storedKey, std::move(stages), kept->models(),
                                             kept->modelsChangedAt(), kept->changedAt());
    } catch (const PrivateBetaOperationError&) {
        return std::nullopt;
    }
}

bool SharedOpenRouterSettings::end(const Path& stateDirectory, const RemoveKey& removeKey) {
    // Removing the key comes first; only once it is gone are the settings file and the marker
    // deleted and true answered.
    if (removeKey()) {
        removeQuietly(stateDirectory / fileName);
        removeQuietly(stateDirectory / pendingEndFileName);
        return true;
    }
    try {
        // An empty marker, written atomically through FileSecurity; the tests show it readable by
        // the owner alone.
        FileSecurity::write({}, stateDirectory / pendingEndFileName,
                            FileSecurity::WriteOption::atomic);
    } catch (const std::exception&) {
        // The marker only asks a later start to try again; without it the sharing still ends
        // as far as this computer can end it.
    }
    return false;
}

bool SharedOpenRouterSettings::endPending(const Path& stateDirectory, const RemoveKey& removeKey) {
    // Without a marker, removeKey is never called.
    if (!hasPendingEnd(stateDirectory)) return true;
    return end(stateDirectory, removeKey);
}

bool SharedOpenRouterSettings::hasPendingEnd(const Path& stateDirectory) {
    return isPresent(stateDirectory / pendingEndFileName);
}

}  // namespace kavri
