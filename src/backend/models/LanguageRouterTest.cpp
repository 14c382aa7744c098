/*
 * Checks LanguageRouter's options, route, fastest and reason together through a table. Each row
 * gives candidate packages, a score, a chosen backend and speeds, with the expected result of all
 * four functions for the language "da". routed() builds packages on the whisper.cpp runner unless
 * told otherwise. onCuda places that runner on the cuda device, and measuredOnCuda() files each
 * factor under that device, so the factors count as measured. A second test covers exact letter
 * case in language matching and ties between packages that rank or measure the same.
 */
#include "backend/models/LanguageRouter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kavri::languageroutertest {
namespace {

using ModelCatalog::Entry;
using ModelCatalog::Runner;
using ModelCatalog::Specialisation;
using Ids = std::vector<std::string>;

// A routed package of "local:parakeet" for the given languages.
Entry routed(const std::string& id, Specialisation specialisation,
             std::optional<std::int64_t> minimumScore = std::nullopt,
             Runner runner = Runner::whisperCpp, std::vector<std::string> languages = {"da"}) {
    Entry entry;
    entry.backendID = id;
    entry.files = {ModelCatalog::File{.name = "model.bin", .byteCount = 1}};
    entry.routing = ModelCatalog::Routing{.routedBy = "local:parakeet",
                                          .languages = std::move(languages),
                                          .specialisation = specialisation,
                                          .runner = runner,
                                          .minimumScore = minimumScore};
    return entry;
}

Ids ids(const std::vector<Entry>& entries) {
    Ids list;
    for (const auto& entry : entries) list.push_back(entry.backendID);
    return list;
}

std::optional<std::string> idOf(const std::optional<Entry>& entry) {
    return entry ? std::optional(entry->backendID) : std::nullopt;
}

constexpr auto language = Specialisation::language;
constexpr auto multilingual = Specialisation::multilingual;
// Puts the whisper.cpp runner on cuda, so measurements filed under "cuda" count for the default
// packages. The english package runs on another runner and gets no device from this map.
const RouteSpeeds::Devices onCuda{{"whisper.cpp", "cuda"}};

RouteSpeeds measuredOnCuda(std::map<std::string, double, std::less<>> factors,
                           RouteSpeeds::Baselines baselines = {}) {
    RouteSpeeds speeds{.devices = onCuda, .measured = {}, .baselines = std::move(baselines)};
    // Each factor is filed under "cuda", the device onCuda gives, so it counts as measured on the
    // known device.
    for (const auto& [id, factor] : factors) speeds.measured[id]["cuda"] = factor;
    return speeds;
}

TEST(LanguageRouterTest, OptionsRouteFastestAndReason) {
    using Kind = RouteReason::Kind;
    struct Row {
        const char* what;
        std::vector<Entry> among;
        std::optional<std::int64_t> score;
        std::optional<std::string> chosen;
        RouteSpeeds speeds;
        Ids options;
        std::optional<std::string> route;
        std::optional<std::string> fastest;
        RouteReason reason;  // of the route, when there is one
    };
    // small has no minimum, so it admits any score, including none. large needs 60; the
    // multilingual packages need 40, 60 or 90.
    const Entry small = routed("small", language);
    const Entry large = routed("large", language, 60);
    const Entry multi40 = routed("multi40", multilingual, 40);
    const Entry multi60 = routed("multi60", multilingual, 60);
    const Entry multiHigh = routed("multiHigh", multilingual, 90);
    // english lists only "en", so it is never a candidate for "da", whatever its speed.
    const Entry english = routed("english", language, std::nullopt, Runner::sherpaParakeet, {"en"});
    // The default reason, which reason() gives a package that has no speed.
    const RouteReason byScore{};
    // Worked rows. With a baseline of 3.0, large is no option, yet fastest() still returns it: it
    // admits 72 and has a speed, while small has none. With small measured 4.0 and large at a
    // baseline of 4.0, both are fast options. rank picks large (language, minimum 60 over 0),
    // while fastest keeps small, the earlier of two equal factors. At score 50 with large measured
    // 2.0, large is no option, but fastest skips the score check for a measured package and routes
    // it.
    const Row rows[] = {
        {"a language-specialised package with the higher minimum wins",
         {small, large},
         72,
         std::nullopt,
         RouteSpeeds::none,
         {"small", "large"},
         "large",
         std::nullopt,
         byScore},
        {"a chosen option is taken",
         {small, large},
         72,
         "small",
         RouteSpeeds::none,
         {"small", "large"},
         "small",
         std::nullopt,
         byScore},
        {"a chosen package below its minimum score is passed over",
         {small, large},
         50,
         "large",
         RouteSpeeds::none,
         {"small"},
         "small",
         std::nullopt,
         byScore},
        {"a chosen package ruled out by its baseline is passed over",
         {small, large},
         72,
         "large",
         RouteSpeeds{.devices = onCuda, .measured = {}, .baselines = {{"large", 3.0}}},
         {"small"},
         "small",
         "large",
         byScore},
        {"a chosen package measured fast is taken whatever the score",
         {small, large},
         std::nullopt,
         "large",
         measuredOnCuda({{"large", 4.0}}),
         {"small", "large"},
         "large",
         "large",
         RouteReason{Kind::fast, "cuda", 4.0, true}},
        {"without a score only packages without a minimum are options",
         {small, large},
         std::nullopt,
         std::nullopt,
         RouteSpeeds::none,
         {"small"},
         "small",
         std::nullopt,
         byScore},
        {"a slow measured option with a fast baseline is an option but not fast",
         {small, large},
         72,
         std::nullopt,
         measuredOnCuda({{"large", 3.9}}, {{"large", 5.0}}),
         {"small", "large"},
         "small",
         "large",
         byScore},
        {"with no fast option the slow options compete by speed",
         {small, large},
         72,
         std::nullopt,
         measuredOnCuda({{"small", 2.0}, {"large", 3.9}}),
         {"small", "large"},
         "large",
         "large",
         RouteReason{Kind::slow, "cuda", 3.9, true}},
        {"a language package without minimum beats a multilingual one with a high minimum",
         {multiHigh, small},
         95,
         std::nullopt,
         RouteSpeeds::none,
         {"multiHigh", "small"},
         "small",
         std::nullopt,
         byScore},
        {"of two fast multilingual packages the higher minimum wins, wherever it stands",
         {multi60, multi40},
         72,
         std::nullopt,
         RouteSpeeds::none,
         {"multi60", "multi40"},
         "multi60",
         std::nullopt,
         byScore},
        {"the same, the other way round",
         {multi40, multi60},
         72,
         std::nullopt,
         RouteSpeeds::none,
         {"multi40", "multi60"},
         "multi60",
         std::nullopt,
         byScore},
        {"no option: a package measured slow below its minimum score is the fastest",
         {large},
         50,
         std::nullopt,
         measuredOnCuda({{"large", 2.0}}),
         {},
         "large",
         "large",
         RouteReason{Kind::slow, "cuda", 2.0, true}},
        {"no option: a package ruled out by its baseline is the fastest",
         {small},
         72,
         std::nullopt,
         RouteSpeeds{.devices = onCuda, .measured = {}, .baselines = {{"small", 3.0}}},
         {},
         "small",
         "small",
         RouteReason{Kind::slow, "cuda", 3.0, false}},
        {"no option: a baseline alone below the minimum score does not route",
         {large},
         50,
         std::nullopt,
         RouteSpeeds{.devices = onCuda, .measured = {}, .baselines = {{"large", 9.0}}},
         {},
         std::nullopt,
         std::nullopt,
         byScore},
        {"no option and every factor 0: no route",
         {large},
         50,
         std::nullopt,
         measuredOnCuda({{"large", 0.0}}),
         {},
         std::nullopt,
         std::nullopt,
         byScore},
        {"a factor of exactly 4.0 is fast",
         {small, large},
         72,
         std::nullopt,
         measuredOnCuda({{"small", 4.0}}, {{"large", 4.0}}),
         {"small", "large"},
         "large",
         "small",
         RouteReason{Kind::fast, "cuda", 4.0, false}},
        {"a measured fast package ranks by specialisation and minimum, not speed",
         {small, large},
         72,
         std::nullopt,
         measuredOnCuda({{"small", 20.0}, {"large", 5.0}}),
         {"small", "large"},
         "large",
         "small",
         RouteReason{Kind::fast, "cuda", 5.0, true}},
        {"a measurement on another device does not count",
         {large},
         50,
         std::nullopt,
         RouteSpeeds{.devices = {{"whisper.cpp", "cpu"}},
                     .measured = {{"large", {{"cuda", 9.0}}}},
                     .baselines = {}},
         {},
         std::nullopt,
         std::nullopt,
         byScore},
        {"a package of another language is no candidate",
         {english},
         72,
         std::nullopt,
         RouteSpeeds::none,
         {},
         std::nullopt,
         std::nullopt,
         byScore},
    };
    // Every row runs all four functions on the same inputs. reason is checked only when a route
    // exists, because it needs an entry.
    for (const auto& row : rows) {
        EXPECT_EQ(ids(LanguageRouter::options("da", row.among, row.score, row.speeds)), row.options)
            << row.what;
        const auto route =
            LanguageRouter::route("da", row.among, row.score, row.chosen, row.speeds);
        EXPECT_EQ(idOf(route), row.route) << row.what;
        EXPECT_EQ(idOf(LanguageRouter::fastest("da", row.among, row.score, row.speeds)),
                  row.fastest)
            << row.what;
        if (route) {
            EXPECT_EQ(LanguageRouter::reason(*route, row.speeds), row.reason) << row.what;
        }
    }
}

TEST(LanguageRouterTest, LanguagesMatchExactlyAndTiesKeepTheEarlierPackage) {
    const Entry first = routed("first", language);
    const Entry second = routed("second", language);
    const std::vector<Entry> among{first, second};
    // Both packages rank the same, so the earlier one wins.
    EXPECT_EQ(idOf(LanguageRouter::route("da", among, 72, std::nullopt, RouteSpeeds::none)),
              "first");
    // Language matching is exact, so "DA" finds no candidate and nothing routes.
    EXPECT_EQ(idOf(LanguageRouter::route("DA", among, 72, std::nullopt, RouteSpeeds::none)),
              std::nullopt);
    // Equal measured factors of 2.0 are both slow, so route falls back to comparing speeds, where
    // the tie keeps first; fastest does the same.
    const auto equal = measuredOnCuda({{"first", 2.0}, {"second", 2.0}});
    EXPECT_EQ(idOf(LanguageRouter::route("da", among, 72, std::nullopt, equal)), "first");
    EXPECT_EQ(idOf(LanguageRouter::fastest("da", among, 72, equal)), "first");
}

}  // namespace
}  // namespace kavri::languageroutertest
