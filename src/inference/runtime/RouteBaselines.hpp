#pragma once
// The expected speed factors (seconds of audio per second of work) of the transcription routes
// on the accelerators chosen for this computer, before any run was measured. Pure; any thread.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/models/KeptGpuEngines.hpp"
#include "inference/score/ComputeBackend.hpp"

namespace kavri {

class AcceleratorChoice;

struct RouteBaselines {
    struct Row {
        std::string_view route;  // the catalog's backend id of a transcription package
        std::vector<std::pair<ComputeBackend, double>> factors;
    };
    using Choices = std::map<std::string, AcceleratorChoice, std::less<>>;  // engine → choice

    // The built-in factors per route and compute backend.
    static const std::vector<Row>& rows();

    // Each route whose catalog entry is routed, whose runner's engine has a choice and whose row
    // names that choice's backend, mapped to that factor.
    static KeptGpuEngines::Baselines speeds(const Choices& choices);
};

}  // namespace kavri
