/*
 * Checks which catalog packages each backend brings, in which order, and how many bytes each one
 * downloads. The `ids` helper turns entry lists into ordered backend ID lists, so each expectation
 * pins both membership and order. `packages` depends on the score, the GPU engines, the kept
 * choices and the route speeds. `downloadBytes` depends only on the first three. `routesTaken`
 * adds options measured slow on their device beside a backend's routes.
 */
#include "backend/models/PackageSelection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavri::packageselectiontest {
namespace {

namespace Catalog = ModelCatalog;
using Ids = std::vector<std::string>;

// Keeps only each entry's backendID, in order, so EXPECT_EQ compares plain text lists and a
// failure prints readable IDs.
Ids ids(const std::vector<Catalog::Entry>& entries) {
    Ids list;
    for (const auto& entry : entries) list.push_back(entry.backendID);
    return list;
}

// Copied into std::string so that brace lists of them build `Ids` values that compare directly
// with the helper's output.
const std::string identifier(Catalog::languageIdentifierID);
const std::string smallDanish(Catalog::smallDanishBackendID);
const std::string vede(Catalog::vedeBackendID);
const std::string parakeet(Catalog::parakeetV2BackendID);
const std::string parakeetMlx(Catalog::parakeetV2MlxBackendID);
const std::string wordCheck(Catalog::gpuWordCheckClipID);

TEST(PackageSelectionTest, EveryPackageOfTheRoutedBackendInOrder) {
    // Every package tied to the parakeet backend comes back in this fixed order, whatever the
    // engines or score would select.
    EXPECT_EQ(ids(Catalog::everyPackage(Catalog::parakeetBackendID)),
              (Ids{identifier, smallDanish, vede, parakeet, parakeetMlx, wordCheck}));
    EXPECT_EQ(ids(Catalog::everyPackage(Catalog::nemotronSpeakersBackendID)),
              (Ids{std::string(Catalog::nemotronSpeakersBackendID),
                   std::string(Catalog::speakersBackendID)}));
    // A cloud backend ID brings no local package, so the list is empty.
    EXPECT_TRUE(Catalog::everyPackage("openrouter:openai/whisper-1").empty());
}

TEST(PackageSelectionTest, PackagesAndDownloadSizeOfEachBackend) {
    const std::string nemotron(Catalog::nemotronSpeakersBackendID);
    const std::string outline(Catalog::outlineModelID);
    const Catalog::EngineNames noGpu;
    const Catalog::EngineNames mlx{std::string(Catalog::mlxEngine)};
    const Catalog::EngineNames cudaWhisper{"whisper.cpp"};
    // One row is one call of both functions: the inputs, the expected package IDs in order, and
    // the expected download size.
    struct Row {
        std::string backendID;
        std::optional<std::int64_t> score;
        Catalog::EngineNames gpuEngines;
        KeptModelChoices::Choices chosen;
        Ids packages;
        std::int64_t bytes;  // downloadBytes, which ignores the choices
    };
    // Without a score and with no GPU engine, smallDanish replaces vede and the size drops. A kept
    // "da" choice swaps the same package in, but the bytes stay those of the scored row, since
    // downloadBytes takes no choices. The cudaWhisper row adds exactly what the word check brings
    // beyond the no-GPU row.
    const Row rows[] = {
        {nemotron, 72, noGpu, {}, {nemotron, std::string(Catalog::speakersBackendID)}, 153262324},
        {nemotron,
         std::nullopt,
         mlx,
         {},
         {nemotron, std::string(Catalog::speakersBackendID)},
         153262324},
        {outline, 72, noGpu, {}, {outline}, 2783446880},
        {outline, 72, mlx, {}, {outline}, 2783446880},
        {"local:parakeet", 72, noGpu, {}, {identifier, vede, parakeet}, 4512283003},
        {"local:parakeet",
         72,
         mlx,
         {},
         {identifier, vede, parakeet, parakeetMlx, wordCheck},
         6984199127},
        // A GPU engine that runs no twin still brings the word check.
        {"local:parakeet",
         72,
         cudaWhisper,
         {},
         {identifier, vede, parakeet, wordCheck},
         4512283003 + 320044},
        {"local:parakeet",
         std::nullopt,
         noGpu,
         {},
         {identifier, smallDanish, parakeet},
         3375329712},
        {"local:parakeet",
         72,
         noGpu,
         {{"da", smallDanish}},
         {identifier, smallDanish, parakeet},
         4512283003},
        {"openrouter:openai/whisper-1", 72, mlx, {}, {}, 0},
        {"local:unknown", 72, mlx, {}, {}, 0},
        {"", 72, noGpu, {}, {}, 0},
    };
    // The label names backend, score and engine count so a failing row can be told apart from its
    // neighbours.
    for (const auto& row : rows) {
        const auto label = row.backendID + " with score " +
                           (row.score ? std::to_string(*row.score) : "none") + " and " +
                           std::to_string(row.gpuEngines.size()) + " GPU engines";
        // RouteSpeeds::none keeps the route measurements out of this table; they are tested
        // separately below.
        EXPECT_EQ(ids(Catalog::packages(row.backendID, row.score, row.gpuEngines, row.chosen,
                                        RouteSpeeds::none)),
                  row.packages)
            << label;
        EXPECT_EQ(Catalog::downloadBytes(row.backendID, row.score, row.gpuEngines), row.bytes)
            << label;
    }
}

// The routes are built once from the parakeet backend and the whole catalog. Each row then changes
// only the measured speeds.
TEST(PackageSelectionTest, RoutesTakenAddOptionsMeasuredSlowOnTheirDevice) {
    const auto routes = Catalog::routes(Catalog::parakeetBackendID, Catalog::entries());
    // Maps the engine to the device whose measurements count, so only speeds recorded under "cuda"
    // are looked at.
    const RouteSpeeds::Devices onCuda{{"whisper.cpp", "cuda"}};
    struct Row {
        const char* what;
        RouteSpeeds speeds;
        Ids taken;
    };
    // Together the rows pin the limit: 3.9 on the device adds the option, 4.0 does not. A baseline
    // without a device measurement adds nothing. A slow route puts smallDanish first and still
    // lists vede once.
    const Row rows[] = {
        {"nothing measured", RouteSpeeds::none, {vede, parakeet}},
        {"an option measured at 3.9 is taken beside the route",
         {onCuda, {{smallDanish, {{"cuda", 3.9}}}}, {}},
         {vede, smallDanish, parakeet}},
        {"one measured at 4.0 is not",
         {onCuda, {{smallDanish, {{"cuda", 4.0}}}}, {}},
         {vede, parakeet}},
        {"a baseline of 3.9 alone is not", {onCuda, {}, {{smallDanish, 3.9}}}, {vede, parakeet}},
        {"the route itself measured slow is taken once",
         {onCuda, {{vede, {{"cuda", 3.0}}}}, {}},
         {smallDanish, vede, parakeet}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ids(Catalog::routesTaken(routes, 72, {}, row.speeds)), row.taken) << row.what;
    }
    // No routes in, nothing out, whatever the score.
    EXPECT_TRUE(Catalog::routesTaken({}, 72, {}, RouteSpeeds::none).empty());
    // Dereferences the lookups, so both IDs must exist in the catalog. These entries belong to no
    // route, so nothing is taken.
    const std::vector<Catalog::Entry> unrouted{*Catalog::entry(Catalog::outlineModelID),
                                               *Catalog::entry(Catalog::languageIdentifierID)};
    EXPECT_TRUE(Catalog::routesTaken(unrouted, 72, {}, RouteSpeeds::none).empty());
}

}  // namespace
}  // namespace kavri::packageselectiontest
