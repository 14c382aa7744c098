/*
 * Maps backend ids to engine factories for one stage. BackendListing holds the sorted ids and, at
 * construction, checks the default and standard cloud ids against them. EngineRegistry builds an
 * engine from a matching factory, or from the cloud maker for a prefixed id with a valid model
 * slug. Any other id throws the stage's unknownBackend error.
 */
#include "backend/models/EngineRegistry.hpp"

#include <algorithm>
#include <utility>

#include "rules/openrouter/OpenRouterCall.hpp"

namespace kavri {

namespace {

template <typename Factories>
std::vector<std::string> keysOf(const Factories& factories) {
    std::vector<std::string> keys;
    keys.reserve(factories.size());
    for (const auto& entry : factories) keys.push_back(entry.first);
    return keys;  // a std::map with std::less<> keeps them in ascending byte order
}

}  // namespace

bool OpenRouterBackendID::isCloud(std::string_view backendID) noexcept {
    // This checks the prefix only; slug applies the stricter check.
    return backendID.starts_with(prefix);
}

std::optional<std::string> OpenRouterBackendID::slug(std::string_view backendID) {
    if (!isCloud(backendID)) return std::nullopt;
    const std::string_view rest = backendID.substr(prefix.size());
    // An id with the prefix whose remainder isModel refuses gives no slug, so engine() treats it
    // as unknown.
    if (!OpenRouterKeyShape::isModel(rest)) return std::nullopt;
    return std::string(rest);
}

BackendListing::BackendListing(EngineStage stage, std::string defaultBackendID,
                               std::optional<std::string> standardOpenRouterBackendID,
                               std::vector<std::string> backendIDs)
    : stage_(stage),
      defaultBackendID_(std::move(defaultBackendID)),
      standardOpenRouterBackendID_(std::move(standardOpenRouterBackendID)),
      backendIDs_(std::move(backendIDs)) {
    // The standard cloud id is checked only when one is given. An unlisted default throws before
    // the object is ever used.
    if (!lists(defaultBackendID_) ||
        (standardOpenRouterBackendID_ && !lists(*standardOpenRouterBackendID_)))
        throw EngineStages::unknownBackend(stage_);
}

bool BackendListing::lists(std::string_view backendID) const noexcept {
    // binary_search needs backendIDs_ sorted; keysOf supplies them in map order.
    return std::binary_search(backendIDs_.begin(), backendIDs_.end(), backendID);
}

std::string BackendListing::listed(std::string_view backendID) const {
    // Listed ids and non-cloud ids come back unchanged. An unlisted cloud id is replaced by the
    // first listed cloud id, or kept when no cloud id is listed.
    if (lists(backendID) || !OpenRouterBackendID::isCloud(backendID)) return std::string(backendID);
    const auto cloud =
        std::find_if(backendIDs_.begin(), backendIDs_.end(),
                     [](const std::string& id) { return OpenRouterBackendID::isCloud(id); });
    return cloud == backendIDs_.end() ? std::string(backendID) : *cloud;
}

std::optional<std::string> BackendListing::chosenBackendID(const std::optional<std::string>& slug) {
    if (!slug) return std::nullopt;
    // The slug is not validated here; it is only prefixed.
    return std::string(OpenRouterBackendID::prefix) + *slug;
}

template <typename Engine>
EngineRegistry<Engine>::EngineRegistry(EngineStage stage, std::string defaultBackendID,
                                       std::optional<std::string> standardOpenRouterBackendID,
                                       CloudMaker openRouterEngine, Factories factories)
    : BackendListing(stage, std::move(defaultBackendID), std::move(standardOpenRouterBackendID),
                     keysOf(factories)),
      openRouterEngine_(std::move(openRouterEngine)),
      factories_(std::move(factories)) {}

template <typename Engine>
std::shared_ptr<Engine> EngineRegistry<Engine>::engine(std::string_view backendID) const {
    // Lookup by string_view works without building a string because the map's comparator is
    // std::less<>.
    const auto factory = factories_.find(backendID);
    // Factories are tried first, so a listed cloud id uses its own factory rather than the cloud
    // maker.
    if (factory != factories_.end()) return factory->second();
    // With no cloud maker, cloud ids resolve only through listed factories.
    if (openRouterEngine_) {
        if (const auto slug = OpenRouterBackendID::slug(backendID)) return openRouterEngine_(*slug);
    }
    throw EngineStages::unknownBackend(stage());
}

// These explicit instantiations emit the member definitions above for the three engine types.
template class EngineRegistry<TranscriptionEngine>;
template class EngineRegistry<SpeakerIdentificationEngine>;
template class EngineRegistry<OutlineGenerationEngine>;

}  // namespace kavri
