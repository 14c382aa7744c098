#include "backend/jobs/BackendAtRest.hpp"

#include <algorithm>

#include "backend/jobs/PrivateBetaInferenceJobQueue.hpp"

namespace kavri {

BackendAtRest::BackendAtRest(const CompanionApplicationSupportLayout& layout)
    : BackendAtRest(layout.state, layout.models) {}

BackendAtRest::BackendAtRest(const std::filesystem::path& state,
                             const std::filesystem::path& models)
    : jobLine(PrivateBetaInferenceJobQueue::sharedJobLine(state)),
      held{ComputerJobsHeld::forRecordingBeside(jobLine), ComputerJobsHeld::forJobLine(jobLine),
           ComputerJobsHeld::forModelsRoot(models)} {}

bool BackendAtRest::now() const {
    if (std::ranges::any_of(held, &ComputerJobsHeld::any)) return false;
    // The job line is held exclusively, so the same exclusive test tells whether a job runs.
    return !ComputerJobsHeld{jobLine}.any();
}

}  // namespace kavri
