/*
 * Picks the catalog packages a backend needs, from the catalog lookups and the language router. A
 * backend id that is itself a catalog entry short-circuits to that entry and its fallback;
 * otherwise it must be a routed backend whose identifier is a catalog entry, or the answer is
 * empty. For the routed backend, published routes are narrowed by routesTaken (per language) in
 * packages, or kept whole and ordered by specialisation in everyPackage, and GPU twins and the
 * word-check clip are appended. downloadBytes sums packages without choices or speeds.
 */
#include "backend/models/PackageSelection.hpp"

#include <algorithm>

#include "backend/models/LanguageRouter.hpp"

namespace kavri::ModelCatalog {

namespace {

// Null both for an id outside the catalog and for an unpublished entry.
const Entry* publishedEntry(std::string_view backendID) {
    const Entry* found = entry(backendID);
    return found != nullptr && found->isPublished() ? found : nullptr;
}

// The entry and, when it has a speaker limit whose fallback is a catalog entry, that fallback.
std::vector<Entry> withFallback(const Entry& own) {
    std::vector<Entry> list{own};
    // The fallback is added whether or not it is published, and silently skipped when its id is
    // not a catalog entry.
    if (own.speakerLimit) {
        if (const Entry* fallback = entry(own.speakerLimit->fallbackID)) list.push_back(*fallback);
    }
    return list;
}

// Routes are moved out of the temporary list; unpublished ones are dropped before any routing
// choice sees them.
std::vector<Entry> publishedRoutes(std::string_view routedBackendID) {
    std::vector<Entry> published;
    for (auto& route : routes(routedBackendID, entries())) {
        if (route.isPublished()) published.push_back(std::move(route));
    }
    return published;
}

// The published twin of a route, when it has one.
const Entry* gpuTwin(const Entry& route) {
    // Null when the route has no GPU variant or the variant's package is not published.
    return route.gpuVariant ? publishedEntry(route.gpuVariant->packageID) : nullptr;
}

bool holds(const std::vector<Entry>& list, const std::string& backendID) {
    return std::ranges::find(list, backendID, &Entry::backendID) != list.end();
}

// Duplicates are judged by backendID alone, so the first position taken is kept.
void appendOnce(std::vector<Entry>& list, const Entry& entry) {
    if (!holds(list, entry.backendID)) list.push_back(entry);
}

}  // namespace

std::vector<Entry> packages(std::string_view backendID, std::optional<std::int64_t> score,
                            const EngineNames& gpuEngines, const KeptModelChoices::Choices& chosen,
                            const RouteSpeeds& speeds) {
    if (const Entry* own = entry(backendID)) return withFallback(*own);
    const RoutedBackend* routed = routedBackend(backendID);
    const Entry* identifier = routed ? entry(routed->identifierID) : nullptr;
    if (identifier == nullptr) return {};
    std::vector<Entry> list{*identifier};
    // Each taken route is followed directly by its twin, but only when the twin's engine is among
    // those running on a GPU; nothing removes duplicates here, so a twin that is also a route
    // appears twice.
    for (const auto& route : routesTaken(publishedRoutes(backendID), score, chosen, speeds)) {
        list.push_back(route);
        const Entry* twin = gpuTwin(route);
        if (twin != nullptr && gpuEngines.contains(route.gpuVariant->engine)) {
            list.push_back(*twin);
        }
    }
    // The word-check clip is needed only when some engine runs on a GPU, and only when published.
    if (!gpuEngines.empty()) {
        if (const Entry* check = publishedEntry(gpuWordCheckClipID)) list.push_back(*check);
    }
    return list;
}

std::vector<Entry> everyPackage(std::string_view backendID) {
    if (const Entry* own = entry(backendID)) return withFallback(*own);
    const RoutedBackend* routed = routedBackend(backendID);
    const Entry* identifier = routed ? entry(routed->identifierID) : nullptr;
    if (identifier == nullptr) return {};
    std::vector<Entry> list{*identifier};
    // Ordered through pointers: entries are large to move, and moving them through the sort
    // trips the optimiser's uninitialised-value warning on their optional routing.
    const auto routes = publishedRoutes(backendID);
    std::vector<const Entry*> ordered;
    for (const auto& route : routes) ordered.push_back(&route);
    // Stable, so routes with equal specialisation keep the catalog order publishedRoutes gave; the
    // pointers stay valid because routes lives to the end of the function.
    std::ranges::stable_sort(ordered, {},
                             [](const Entry* route) { return route->routing->specialisation; });
    for (const Entry* route : ordered) {
        list.push_back(*route);
        if (const Entry* twin = gpuTwin(*route)) list.push_back(*twin);
    }
    // Unlike packages, the clip is added whatever the GPU engines.
    if (const Entry* check = publishedEntry(gpuWordCheckClipID)) list.push_back(*check);
    return list;
}

std::vector<Entry> routesTaken(const std::vector<Entry>& among, std::optional<std::int64_t> score,
                               const KeptModelChoices::Choices& chosen, const RouteSpeeds& speeds) {
    // The set both removes repeated languages and fixes the visiting order, which decides the
    // order of the answer.
    std::set<std::string, std::less<>> languages;  // ascending text order
    for (const auto& candidate : among) {
        if (candidate.routing) {
            languages.insert(candidate.routing->languages.begin(),
                             candidate.routing->languages.end());
        }
    }
    std::vector<Entry> taken;
    for (const auto& language : languages) {
        const auto found = chosen.find(language);
        const auto choice =
            found == chosen.end() ? std::nullopt : std::optional<std::string>(found->second);
        // A language with no kept choice passes nullopt, leaving the router to choose by score and
        // speeds alone.
        if (const auto route = LanguageRouter::route(language, among, score, choice, speeds)) {
            appendOnce(taken, *route);
        }
        // Demoted options are kept as well as the chosen route, appended once each after it.
        for (const auto& option : LanguageRouter::options(language, among, score, speeds)) {
            if (speeds.isDemoted(option)) appendOnce(taken, option);
        }
    }
    return taken;
}

std::int64_t downloadBytes(std::string_view backendID, std::optional<std::int64_t> score,
                           const EngineNames& gpuEngines) {
    std::int64_t total = 0;
    // Empty choices and RouteSpeeds::none make the total independent of what the user picked or
    // what was measured.
    for (const auto& package : packages(backendID, score, gpuEngines, {}, RouteSpeeds::none)) {
        total += package.byteCount();
    }
    return total;
}

}  // namespace kavri::ModelCatalog
