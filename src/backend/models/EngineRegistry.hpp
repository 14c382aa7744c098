#pragma once
// A stage's engines, one factory per backend id, with the backend that runs when nothing else is
// chosen, an optional standard cloud backend and an optional maker of cloud engines for any
// model name; and the ids of cloud backends ("openrouter:" and a model name).
//
// A registry is an immutable value; copies share the factory functions. It calls a factory only
// in engine(). Any thread, as long as the factories are safe on the threads that ask.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/models/EngineStage.hpp"
#include "backend/models/OutlineGenerationEngine.hpp"
#include "backend/models/SpeakerIdentificationEngine.hpp"
#include "backend/models/TranscriptionEngine.hpp"

namespace kavri {

struct OpenRouterBackendID {
    static constexpr std::string_view prefix = "openrouter:";

    // Whether the id begins with the prefix.
    static bool isCloud(std::string_view backendID) noexcept;
    // The model name after the prefix when it has the shape of a model name; none otherwise.
    static std::optional<std::string> slug(std::string_view backendID);
};

// What a registry lists, whatever its engines: the stage, the default, the standard cloud id and
// the listed ids in ascending byte order. The active-backend store works on this alone.
class BackendListing {
  public:
    EngineStage stage() const noexcept { return stage_; }
    const std::string& defaultBackendID() const noexcept { return defaultBackendID_; }
    const std::optional<std::string>& standardOpenRouterBackendID() const noexcept {
        return standardOpenRouterBackendID_;
    }
    // The factory keys, ascending; cloud ids served only by the cloud maker are not among them.
    const std::vector<std::string>& backendIDs() const noexcept { return backendIDs_; }
    bool lists(std::string_view backendID) const noexcept;
    // The id under which backendID is listed: itself when listed or not a cloud id; otherwise
    // the first listed cloud id, or itself when none is listed.
    std::string listed(std::string_view backendID) const;
    // "openrouter:" and the slug, unchecked; none for none.
    static std::optional<std::string> chosenBackendID(const std::optional<std::string>& slug);

  protected:
    // Throws the stage's unknown-backend error when the default, or a given standard cloud id,
    // is not among backendIDs.
    BackendListing(EngineStage stage, std::string defaultBackendID,
                   std::optional<std::string> standardOpenRouterBackendID,
                   std::vector<std::string> backendIDs);

  private:
    EngineStage stage_;
    std::string defaultBackendID_;
    std::optional<std::string> standardOpenRouterBackendID_;
    std::vector<std::string> backendIDs_;
};

template <typename Engine>
class EngineRegistry : public BackendListing {
  public:
    using Factory = std::function<std::shared_ptr<Engine>()>;
    // Builds a cloud engine for a model name (without the prefix).
    using CloudMaker = std::function<std::shared_ptr<Engine>(const std::string& slug)>;
    using Factories = std::map<std::string, Factory, std::less<>>;

    // Throws the stage's unknown-backend error when factories has no entry for the default or
    // for a given standard cloud id.
    EngineRegistry(EngineStage stage, std::string defaultBackendID,
                   std::optional<std::string> standardOpenRouterBackendID,
                   CloudMaker openRouterEngine, Factories factories);
    // The transcription stage's registry.
    EngineRegistry(std::string defaultBackendID,
                   std::optional<std::string> standardOpenRouterBackendID,
                   CloudMaker openRouterEngine,
                   Factories factories) requires std::same_as<Engine, TranscriptionEngine>
        : EngineRegistry(EngineStage::transcription, std::move(defaultBackendID),
                         std::move(standardOpenRouterBackendID), std::move(openRouterEngine),
                         std::move(factories)) {}

    // The listed backend's factory's engine, else the cloud maker's for a cloud id with a valid
    // model name; else throws the stage's unknown-backend error. A factory's error passes on.
    std::shared_ptr<Engine> engine(std::string_view backendID) const;

  private:
    CloudMaker openRouterEngine_;
    Factories factories_;
};

extern template class EngineRegistry<TranscriptionEngine>;
extern template class EngineRegistry<SpeakerIdentificationEngine>;
extern template class EngineRegistry<OutlineGenerationEngine>;

}  // namespace kavri
