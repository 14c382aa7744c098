#pragma once
// Finds the service that holds a phone job, so that the phone's pause, resume and withdrawal
// reach it from any link and after any restart of this program: the service a link handed the
// job to (HandedOverJobs), else, while the store holds the whole operation and no result, the
// one its stored stage names. A withdrawal is answered as the job stands: taken back when its
// service says it has not begun, or when it was never handed over (the phone still hands its
// pieces over, or nothing of it is stored); begun when its service says so (or cannot be asked)
// and when its result was sealed, which then stays until the phone acknowledges it or the
// request expires. The operation of a job taken back is removed unless a job holds it. Any
// thread.

#include <functional>
#include <memory>
#include <string>

#include "backend/jobs/PrivateBetaInferenceServices.hpp"
#include "backend/jobs/PrivateBetaPersistentOperationStore.hpp"
#include "backend/models/PrivateBetaOperationStage.hpp"
#include "platform/system/CompanionClock.hpp"
#include "programs/kavri-transport/HandedOverJobs.hpp"

namespace kavri {

class JobServiceFinder {
  public:
    // The service that runs a request of this stage; none when there is none.
    using Processing = std::function<PrivateBetaOperationProcessing*(PrivateBetaOperationStage)>;
    // Told once whether the job was taken back (else it had begun).
    using Answer = std::function<void(bool takenBack)>;

    JobServiceFinder(std::shared_ptr<HandedOverJobs> handedOver,
                     std::shared_ptr<PrivateBetaPersistentOperationStore> store,
                     std::shared_ptr<const CompanionClock> clock, Processing processing);

    // The service that may hold the job of the request; none when none can.
    PrivateBetaOperationProcessing* serviceOf(const std::string& requestID) const;
    // Withdraws the job; answer is called on this thread or the service's, after the operation
    // of a job taken back was removed, and before the job's end is told (HandedOverJobs).
    void withdraw(const std::string& requestID, Answer answer) const;

  private:
    using StoredJob = PrivateBetaPersistentOperationStore::StoredJob;
    using Standing = StoredJob::Standing;
    PrivateBetaOperationProcessing* storedService(const StoredJob& stored) const;

    const std::shared_ptr<HandedOverJobs> handedOver_;
    const std::shared_ptr<PrivateBetaPersistentOperationStore> store_;
    const std::shared_ptr<const CompanionClock> clock_;
    const Processing processing_;
};

}  // namespace kavri
