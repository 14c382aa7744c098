#include "programs/kavri-transport/HandedOverJobs.hpp"

namespace kavri {

void HandedOverJobs::handedOver(const std::string& requestID, PrivateBetaOperationStage stage) {
    MutexLock hold(lock_);
    jobs_.insert_or_assign(requestID, stage);
}

void HandedOverJobs::ended(const std::string& requestID) {
    MutexLock hold(lock_);
    jobs_.erase(requestID);
}

std::optional<PrivateBetaOperationStage> HandedOverJobs::stageOf(
    const std::string& requestID) const {
    MutexLock hold(lock_);
    const auto found = jobs_.find(requestID);
    return found == jobs_.end() ? std::nullopt : std::optional(found->second);
}

}  // namespace kavri
