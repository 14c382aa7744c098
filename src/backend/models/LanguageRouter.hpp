#pragma once
// Which package of a routed transcription backend serves one recording language, from the
// computer's kept score, the person's kept choice for the language and each package's measured
// or baseline speed on its engine's device. Pure functions: nothing is read, written or logged;
// any thread.
//
// A package is an option for a language when its routing lists the language (exactly, letter
// case included) and either it is measured fast (at least ModelCatalog::leastRouteSpeed) on its
// device, or it admits the score and its baseline does not rule it out (a known baseline below
// the least speed on a known device does).

#include <optional>
#include <string_view>
#include <vector>

#include "backend/models/ModelCatalog.hpp"
#include "backend/models/RouteSpeeds.hpp"

namespace kavri::LanguageRouter {

using Entries = std::vector<ModelCatalog::Entry>;

// The options among the candidates, in their order.
Entries options(std::string_view language, const Entries& among, std::optional<std::int64_t> score,
                const RouteSpeeds& speeds);

// The package that serves the language: the chosen package when it is an option; else the best
// fast option (a language-specialised package before a multilingual one, then the higher
// minimum score, then the earlier); else the option with the highest speed; else the fastest
// package. None when nothing qualifies.
std::optional<ModelCatalog::Entry> route(std::string_view language, const Entries& among,
                                         std::optional<std::int64_t> score,
                                         const std::optional<std::string>& chosen,
                                         const RouteSpeeds& speeds);

// Of the packages listing the language and having a speed (an unmeasured one also admitting the
// score), the one with the highest factor above 0, the earlier on a tie; none otherwise.
std::optional<ModelCatalog::Entry> fastest(std::string_view language, const Entries& among,
                                           std::optional<std::int64_t> score,
                                           const RouteSpeeds& speeds);

// Why the package is routed: its speed on its device, fast or slow, or the score alone when it
// has no speed.
RouteReason reason(const ModelCatalog::Entry& entry, const RouteSpeeds& speeds);

}  // namespace kavri::LanguageRouter
