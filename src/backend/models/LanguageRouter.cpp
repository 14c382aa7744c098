/*
 * Decides which routed package serves a language in two passes. options() keeps the candidates
 * that list the language and are either measured fast, or admit the score without a slow known
 * baseline. route() then takes the chosen option, else ranks the fast options by specialisation
 * and minimum score, else compares the options' speeds. Only when nothing is an option does it
 * fall back to fastest(), which looks at every listing package that has a speed. Every speed comes
 * from RouteSpeeds, so a package without a known device is judged by score alone, and reason()
 * reports which case applied.
 */
#include "backend/models/LanguageRouter.hpp"

#include <algorithm>
#include <tuple>

namespace kavri::LanguageRouter {

namespace {

using ModelCatalog::Entry;

bool lists(const Entry& entry, std::string_view language) {
    return entry.routing &&
           std::ranges::find(entry.routing->languages, language) != entry.routing->languages.end();
}

// The entry's measured factor on its known device.
std::optional<double> measuredFactor(const Entry& entry, const RouteSpeeds& speeds) {
    const auto found = speeds.speed(entry);
    if (!found || !found->measured) return std::nullopt;
    return found->factor;
}

bool isFast(double factor) {
    return factor >= ModelCatalog::leastRouteSpeed;
}

bool isOption(const Entry& entry, std::string_view language, std::optional<std::int64_t> score,
              const RouteSpeeds& speeds) {
    if (!lists(entry, language)) return false;
    // A fast measurement on the package's device makes it an option even with no score, or with a
    // score under its minimum.
    if (const auto measured = measuredFactor(entry, speeds); measured && isFast(*measured)) {
        return true;
    }
    // baselineSpeed answers only on a known device.
    const auto baseline = speeds.baselineSpeed(entry);
    // A slow measurement does not exclude a package here: one measured 3.9 with a baseline of 5.0
    // that admits the score stays an option, though route() will not count it fast.
    return entry.routing->admits(score) && !(baseline && !isFast(*baseline));
}

// The order of fast options: specialisation first, then the minimum score (absent counts 0).
auto rank(const Entry& entry) {
    // Tuples compare element by element, so specialisation decides and the minimum only breaks its
    // ties. The test expects a language package without a minimum to beat a multilingual one whose
    // minimum is 90.
    return std::make_tuple(entry.routing->specialisation, entry.routing->minimumScore.value_or(0));
}

// The measured factor, else the baseline on a known device, else 0.
double optionSpeed(const Entry& entry, const RouteSpeeds& speeds) {
    const auto found = speeds.speed(entry);
    return found ? found->factor : 0;
}

// The first element of list whose key is strictly greater than every earlier one.
template <typename Key>
std::optional<Entry> firstBest(const Entries& list, Key key) {
    const Entry* best = nullptr;
    for (const auto& entry : list) {
        // The strict < keeps the earlier entry when keys are equal.
        if (best == nullptr || key(*best) < key(entry)) best = &entry;
    }
    return best ? std::optional<Entry>(*best) : std::nullopt;
}

}  // namespace

Entries options(std::string_view language, const Entries& among, std::optional<std::int64_t> score,
                const RouteSpeeds& speeds) {
    Entries found;
    for (const auto& entry : among) {
        if (isOption(entry, language, score, speeds)) found.push_back(entry);
    }
    return found;
}

std::optional<Entry> route(std::string_view language, const Entries& among,
                           std::optional<std::int64_t> score,
                           const std::optional<std::string>& chosen, const RouteSpeeds& speeds) {
    const Entries offered = options(language, among, score, speeds);
    if (chosen) {
        const auto picked = std::ranges::find(offered, *chosen, &Entry::backendID);
        if (picked != offered.end()) return *picked;
    }
    Entries fast;
    for (const auto& entry : offered) {
        const auto measured = measuredFactor(entry, speeds);
        // An unmeasured option got in by score and baseline and counts as fast; only a measured
        // factor below the least speed demotes it.
        if (!measured || isFast(*measured)) fast.push_back(entry);
    }
    if (!fast.empty()) return firstBest(fast, rank);
    if (!offered.empty()) {
        return firstBest(offered, [&](const Entry& entry) { return optionSpeed(entry, speeds); });
    }
    // Reached only when no candidate is an option, so the result may be a package that the score
    // or a slow baseline ruled out.
    return fastest(language, among, score, speeds);
}

std::optional<Entry> fastest(std::string_view language, const Entries& among,
                             std::optional<std::int64_t> score, const RouteSpeeds& speeds) {
    const Entry* best = nullptr;
    double bestFactor = 0;
    for (const auto& entry : among) {
        if (!lists(entry, language)) continue;
        const auto found = speeds.speed(entry);
        if (!found || (!found->measured && !entry.routing->admits(score))) continue;
        // The comparison is strict and starts from 0, so a factor of 0 never wins and an equal
        // factor keeps the earlier package.
        if (found->factor > bestFactor) {
            best = &entry;
            bestFactor = found->factor;
        }
    }
    return best ? std::optional<Entry>(*best) : std::nullopt;
}

RouteReason reason(const Entry& entry, const RouteSpeeds& speeds) {
    const auto found = speeds.speed(entry);
    // Without any speed the default reason stands for the score-only case.
    if (!found) return RouteReason{};
    return RouteReason{
        .kind = isFast(found->factor) ? RouteReason::Kind::fast : RouteReason::Kind::slow,
        .device = found->device,
        .speed = found->factor,
        .measured = found->measured};
}

}  // namespace kavri::LanguageRouter
