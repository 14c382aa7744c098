#pragma once
// The computer's kept copy of the per-stage choice between this computer and OpenRouter, shared
// with the phone: which side runs each stage, the chosen cloud model per stage and when they last
// changed, in "shared-openrouter-settings.v1.json" of the state folder. It merges with the phone's
// copy (the strictly newer change wins), answers the phone, records the person's choices made
// here, follows changes of the stored key and ends the sharing. The key itself stays with the
// program that keeps it; the operations reach it only through the functions their callers pass.
//
// Every operation reads the file afresh and takes no lock, not even between programs: a save
// replaces the file atomically, so a reader never sees half a file, and of two saves at once the
// later stands. Any thread.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/models/EngineStage.hpp"
#include "backend/models/PrivateBetaOpenRouterSettings.hpp"
#include "platform/time/UtcMilliseconds.hpp"

namespace kavri {

class SharedOpenRouterSettings {
  public:
    using Stages = PrivateBetaOpenRouterSettings::Stages;
    using Models = PrivateBetaOpenRouterSettings::Models;
    // Stores the key; answers whether it was kept.
    using StoreKey = std::function<bool(const std::string& key)>;
    // Removes the stored key; answers whether it is gone.
    using RemoveKey = std::function<bool()>;
    // The stored key, if any.
    using StoredKey = std::function<std::optional<std::string>()>;

    static constexpr std::string_view fileName = "shared-openrouter-settings.v1.json";
    static constexpr std::string_view version = "kavri.shared-openrouter-settings.v1";
    static constexpr std::string_view pendingEndFileName = "shared-openrouter-end-pending.v1";
    // A longer file is no settings file.
    static constexpr std::size_t maximumBytes = 4096;

    // Both times are cut to whole milliseconds; nothing is checked.
    SharedOpenRouterSettings(Stages stages, Models models,
                             std::optional<std::chrono::system_clock::time_point> modelsChangedAt,
                             std::chrono::system_clock::time_point changedAt);
    SharedOpenRouterSettings(Stages stages, Models models,
                             std::optional<UtcMilliseconds> modelsChangedAt,
                             UtcMilliseconds changedAt);

    // The kept settings; none when the file is missing, unreadable, longer than maximumBytes or
    // not exactly a settings file. Never throws, never logs.
    static std::optional<SharedOpenRouterSettings> load(
        const std::filesystem::path& stateDirectory) noexcept;
    // The settings a file's bytes hold, by the rules of load.
    static std::optional<SharedOpenRouterSettings> fromFileBytes(std::string_view bytes) noexcept;
    // The file's bytes: the five keys, sorted, "/" written as "\/". Throws JsonWriteError.
    std::string fileBytes() const;
    // Replaces the file atomically, then restricts it to the owner; throws the write or
    // restriction error (the kept file is then unchanged or merely unrestricted).
    void save(const std::filesystem::path& stateDirectory) const;

    // Whether the settings file exists.
    static bool isKept(const std::filesystem::path& stateDirectory);
    // Throws CompanionBackendError::openRouterUnavailable when the kept settings put the stage
    // (its text) on OpenRouter and backendID is not a cloud id; otherwise returns, also without
    // a file.
    static void requireRunnable(std::string_view stage, std::string_view backendID,
                                const std::filesystem::path& stateDirectory);
    // Records the person's choice of backendID for stage on this computer, moving changedAt
    // forward by at least a millisecond. Throws the save error.
    static void choose(std::string_view backendID, EngineStage stage,
                       const std::filesystem::path& stateDirectory,
                       std::chrono::system_clock::time_point now);
    // Records that the stored key changed here; a removed key puts every stage on the computer.
    // Throws the save error.
    static void keyChanged(bool removed, const std::filesystem::path& stateDirectory,
                           std::chrono::system_clock::time_point now);
    // Takes the phone's settings when they are strictly newer than the kept ones (or none are
    // kept): stores or removes the key first (a refusal is logged, never thrown), then saves.
    // Throws the save error.
    static void apply(const std::optional<PrivateBetaOpenRouterSettings>& phone,
                      const std::filesystem::path& stateDirectory, const StoreKey& storeKey,
                      const RemoveKey& removeKey);
    // The computer's settings for the phone when they are strictly newer than the phone's (or it
    // sent none), with the stored key; without a key every OpenRouter stage shows as computer.
    // None when nothing is kept, the key or the kept values have the wrong shape.
    static std::optional<PrivateBetaOpenRouterSettings> answer(
        const std::optional<PrivateBetaOpenRouterSettings>& phone,
        const std::filesystem::path& stateDirectory, const StoredKey& key);
    // Ends the sharing: with the key removed, deletes the file and the end marker and answers
    // true; otherwise writes the empty end marker and answers false. Failures to delete or to
    // write the marker are ignored.
    static bool end(const std::filesystem::path& stateDirectory, const RemoveKey& removeKey);
    // end, when the marker exists; true at once without one.
    static bool endPending(const std::filesystem::path& stateDirectory, const RemoveKey& removeKey);
    // Whether the end marker exists.
    static bool hasPendingEnd(const std::filesystem::path& stateDirectory);

    const Stages& stages() const noexcept { return stages_; }
    const Models& models() const noexcept { return models_; }
    const std::optional<UtcMilliseconds>& modelsChangedAt() const noexcept {
        return modelsChangedAt_;
    }
    UtcMilliseconds changedAt() const noexcept { return changedAt_; }

    bool operator==(const SharedOpenRouterSettings&) const = default;

  private:
    Stages stages_;
    Models models_;
    std::optional<UtcMilliseconds> modelsChangedAt_;
    UtcMilliseconds changedAt_;
};

}  // namespace kavri
