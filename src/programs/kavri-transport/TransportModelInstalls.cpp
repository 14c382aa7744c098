/*
 * Adapts a ModelPackageInstaller to the transport's reply style: the constructor turns the
 * transport's Parts into installer parts, and each public method calls one installer method and
 * hands its result straight to the reply. The needed packages are read again from the state
 * folder's kept records on every lookup. The installer is also given a hold over installs under
 * the models root and a check for running jobs on the shared job line.
 */
#include "programs/kavri-transport/TransportModelInstalls.hpp"

#include <algorithm>

#include "backend/jobs/ComputerJobsHeld.hpp"
#include "backend/jobs/PrivateBetaInferenceJobQueue.hpp"
#include "backend/models/KeptComputerScore.hpp"
#include "backend/models/KeptGpuEngines.hpp"
#include "backend/models/KeptModelChoices.hpp"
#include "backend/models/PackageSelection.hpp"
#include "backend/models/RouteSpeeds.hpp"

namespace kavri {

namespace {

// The packages backendID needs by the state folder's kept records; a package of the given
// catalog that the built-in selection does not know needs only itself.
std::function<std::vector<std::string>(const std::string&)> neededPackages(
    std::filesystem::path state, std::vector<std::string> known) {
    // The folder and names are captured by value, so the function does not depend on the caller's
    // Parts.
    return [state = std::move(state), known = std::move(known)](const std::string& backendID) {
        std::vector<std::string> needed;
        // The kept score, GPU engines, model choices and route speeds are read on every call, so a
        // change to them shows up at the next lookup.
        for (const auto& package : ModelCatalog::packages(
                 backendID, KeptComputerScore::read(state), KeptGpuEngines::read(state),
                 KeptModelChoices::read(state), RouteSpeeds::read(state))) {
            needed.push_back(package.backendID);
        }
        // An ID the selection gives nothing for still needs itself if the catalog lists it: "x" in
        // the catalog gives {"x"}, while an ID in neither gives an empty list.
        if (needed.empty() && std::find(known.begin(), known.end(), backendID) != known.end()) {
            needed.push_back(backendID);
        }
        return needed;
    };
}

ModelPackageInstaller::Parts installerParts(TransportModelInstalls::Parts parts) {
    std::vector<std::string> known;
    // Collected before the catalog is moved into the installer parts.
    for (const auto& entry : parts.catalog) known.push_back(entry.backendID);
    const auto jobLine = PrivateBetaInferenceJobQueue::sharedJobLine(parts.layout.state);
    const auto installs = ComputerJobsHeld::forModelsRoot(parts.layout.models);
    return {
        .models = parts.layout.models,
        .catalog = std::move(parts.catalog),
        .fetcher = std::move(parts.fetcher),
        .host = std::move(parts.host),
        .needs = neededPackages(parts.layout.state, std::move(known)),
        .holdInstalls = [installs] { return installs.hold(); },
        .jobRunning =
            [jobLine] {
                // True when either view of the job line reports a job.
                return ComputerJobsHeld{jobLine}.any() ||
                       ComputerJobsHeld::forJobLine(jobLine).any();
            },
        .onEvent = std::move(parts.onEvent),
        .retryPause = parts.retryPause,
        .longestRetryWait = parts.longestRetryWait,
    };
}

}  // namespace

TransportModelInstalls::TransportModelInstalls(Parts parts)
    : installer_(installerParts(std::move(parts))) {}

// The reply is called before this returns.
void TransportModelInstalls::installModel(const std::string& modelID, const FlagReply& reply) {
    reply(installer_.install(modelID));
}

void TransportModelInstalls::fetchMissingModels(const std::map<std::string, std::string>& active) {
    // Nothing is answered; the installer's progress reaches the app through onEvent.
    installer_.fetchMissing(active);
}

void TransportModelInstalls::cancelModelInstall(const std::string& modelID,
                                                const FlagReply& reply) {
    reply(installer_.cancel(modelID));
}

void TransportModelInstalls::removeModel(const std::string& modelID, const FlagReply& reply) {
    reply(installer_.remove(modelID));
}

void TransportModelInstalls::followModelInstall(const TextReply& reply) {
    reply(installer_.current());
}

}  // namespace kavri
