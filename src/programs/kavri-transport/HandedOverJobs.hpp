#pragma once
// The phone jobs that this program's links handed to a service and whose end no link has heard
// yet, each with its stage, which names the service that holds it: a phone's request for a job
// reaches that service on whichever link it comes. A job handed over again (on a later link) is
// still one job. Any thread.

#include <map>
#include <optional>
#include <string>

#include "backend/models/PrivateBetaOperationStage.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

class HandedOverJobs {
  public:
    void handedOver(const std::string& requestID, PrivateBetaOperationStage stage);
    void ended(const std::string& requestID);
    // The stage of the job of the request while a service holds it; none otherwise.
    std::optional<PrivateBetaOperationStage> stageOf(const std::string& requestID) const;

  private:
    mutable Mutex lock_;
    std::map<std::string, PrivateBetaOperationStage> jobs_ GUARDED_BY(lock_);
};

}  // namespace kavri
