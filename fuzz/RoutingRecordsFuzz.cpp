// Reads arbitrary bytes as each of the kept routing records (computer score, model choices,
// accelerator selection, route speeds): no reader may crash, and every answer stays in bounds.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backend/models/KeptComputerScore.hpp"
#include "backend/models/KeptGpuEngines.hpp"
#include "backend/models/KeptModelChoices.hpp"
#include "backend/models/ModelCatalog.hpp"
#include "backend/models/RouteSpeeds.hpp"

namespace {

// A false check aborts, so the fuzzer reports the input as a crash.
void check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kavri;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // A score that reads must lie from 0 to 100 inclusive; a read of 101 or -1 would abort.
    if (const auto score = KeptComputerScore::score(bytes)) check(*score >= 0 && *score <= 100);

    for (const auto& [language, backendID] : KeptModelChoices::decoded(bytes)) {
        check(KeptModelChoices::admitted(language, backendID));
    }

    // The result is dropped, so this reader is only required not to crash.
    KeptGpuEngines::backendsIn(bytes);
    if (const auto baselines = KeptGpuEngines::baselinesIn(bytes)) {
        // Baselines are only checked for NaN, so an infinite factor passes here, unlike the run
        // factors below, which must be finite.
        for (const auto& [route, factor] : *baselines) check(!std::isnan(factor));
    }

    const auto runs = RouteSpeeds::runsIn(bytes);
    for (const auto& [route, byDevice] : runs) {
        for (const auto& [device, factors] : byDevice) {
            for (const double factor : factors) check(std::isfinite(factor));
        }
    }
    // decided is given the same runs read above, and at looks up each route and device it returns
    // in those runs.
    for (const auto& [route, byDevice] : RouteSpeeds::decided(runs)) {
        for (const auto& [device, factor] : byDevice) {
            const auto& kept = runs.at(route).at(device);
            // A decided factor below the least route speed is allowed only when at least
            // slowRunsToDemote runs were kept for that device.
            check(factor >= ModelCatalog::leastRouteSpeed ||
                  kept.size() >= RouteSpeeds::slowRunsToDemote);
        }
    }
    return 0;
}
