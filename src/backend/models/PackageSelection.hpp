#pragma once
// The catalog packages a backend needs on this computer, and what they weigh: a plain local
// backend needs its own package (and a speaker package's fallback); the routed backend needs its
// language identifier, the packages the language router takes for its languages with their GPU
// twins where a GPU engine runs, and the GPU word-check recording. Pure functions of the catalog
// and their arguments: nothing touches the disk and none fails; any thread.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/models/KeptModelChoices.hpp"
#include "backend/models/ModelCatalog.hpp"
#include "backend/models/RouteSpeeds.hpp"

namespace kavri::ModelCatalog {

using EngineNames = std::set<std::string, std::less<>>;

// The packages backendID needs with the score, the engines running on a GPU (gpuEngines), the
// chosen package per language and the route speeds, in a fixed order (a package may appear
// twice). Empty for an id that is neither a catalog entry nor a routed backend.
std::vector<Entry> packages(std::string_view backendID, std::optional<std::int64_t> score,
                            const EngineNames& gpuEngines, const KeptModelChoices::Choices& chosen,
                            const RouteSpeeds& speeds);

// Every package backendID could ever need, whatever the computer, the choices and the speeds:
// for the routed backend its identifier, then its published routes (multilingual before
// language-specialised, catalog order among equals) each followed by its published GPU twin, and
// the published GPU word check last.
std::vector<Entry> everyPackage(std::string_view backendID);

// The routed entries the language router takes for the languages of the given entries (in
// ascending text order), followed for each language by its options measured slower than
// leastRouteSpeed on their device; each package once, in the order first taken.
std::vector<Entry> routesTaken(const std::vector<Entry>& among, std::optional<std::int64_t> score,
                               const KeptModelChoices::Choices& chosen, const RouteSpeeds& speeds);

// The bytes of every file of the packages backendID needs with the score and GPU engines, no
// choices and RouteSpeeds::none; a package listed twice counts twice.
std::int64_t downloadBytes(std::string_view backendID, std::optional<std::int64_t> score,
                           const EngineNames& gpuEngines);

}  // namespace kavri::ModelCatalog
