/*
 * Holds a fixed table of expected speed factors per transcription route and compute backend, and
 * turns the accelerator choices into a map from route to the factor of its engine's chosen
 * backend.
 */
#include "inference/runtime/RouteBaselines.hpp"

#include "backend/models/ModelCatalog.hpp"
#include "inference/runtime/AcceleratorSelectionRecord.hpp"

namespace kavri {

const std::vector<RouteBaselines::Row>& RouteBaselines::rows() {
    // Built once, on the first call; the language makes that first initialisation thread-safe.
    static const std::vector<Row> table = {
        {ModelCatalog::smallDanishBackendID,
         {{ComputeBackend::vulkan, 6.6}, {ComputeBackend::cpu, 3.0}}},
        {ModelCatalog::vedeBackendID, {{ComputeBackend::vulkan, 6.1}, {ComputeBackend::cpu, 1.1}}},
        {ModelCatalog::parakeetV2BackendID,
         {{ComputeBackend::cuda, 6.1}, {ComputeBackend::cpu, 5.1}}},
    };
    return table;
}

KeptGpuEngines::Baselines RouteBaselines::speeds(const Choices& choices) {
    KeptGpuEngines::Baselines speeds;
    for (const auto& row : rows()) {
        const auto* entry = ModelCatalog::entry(row.route);
        // Routes missing from the catalog or without routing get no entry.
        if (entry == nullptr || !entry->routing) continue;
        const auto choice = choices.find(ModelCatalog::engine(entry->routing->runner));
        if (choice == choices.end()) continue;
        // For example, a vulkan choice for the vede route's engine yields 6.1, while a cuda choice
        // yields nothing because that row has no cuda factor.
        for (const auto& [backend, factor] : row.factors) {
            if (backend == choice->second.backend())
                speeds.insert_or_assign(std::string(row.route), factor);
        }
    }
    return speeds;
}

}  // namespace kavri
