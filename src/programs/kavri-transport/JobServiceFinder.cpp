#include "programs/kavri-transport/JobServiceFinder.hpp"

namespace kavri {

JobServiceFinder::JobServiceFinder(std::shared_ptr<HandedOverJobs> handedOver,
                                   std::shared_ptr<PrivateBetaPersistentOperationStore> store,
                                   std::shared_ptr<const CompanionClock> clock,
                                   Processing processing)
    : handedOver_(std::move(handedOver)),
      store_(std::move(store)),
      clock_(std::move(clock)),
      processing_(std::move(processing)) {}

PrivateBetaOperationProcessing* JobServiceFinder::serviceOf(const std::string& requestID) const {
    if (const auto stage = handedOver_->stageOf(requestID)) return processing_(*stage);
    return storedService(store_->storedJob(requestID, clock_->now()));
}

PrivateBetaOperationProcessing* JobServiceFinder::storedService(const StoredJob& stored) const {
    // No link of this run handed it over; one before a restart may have, once it was whole.
    return stored.standing == Standing::whole ? processing_(stored.stage) : nullptr;
}

void JobServiceFinder::withdraw(const std::string& requestID, Answer answer) const {
    PrivateBetaOperationProcessing* service = nullptr;
    if (const auto stage = handedOver_->stageOf(requestID)) {
        service = processing_(*stage);
    } else {
        const auto stored = store_->storedJob(requestID, clock_->now());
        // A sealed result may have left this computer: the job began, and its result stays.
        if (stored.standing == Standing::answered) return answer(false);
        service = storedService(stored);
    }
    if (service == nullptr) {
        // Never handed over: only what the phone handed over is left.
        store_->removeWithdrawnOperation(requestID);
        return answer(true);
    }
    handedOver_->withdrawing(requestID);
    service->withdraw(requestID, [requestID, answer = std::move(answer), store = store_,
                                  handedOver = handedOver_](bool takenBack) {
        if (takenBack) store->removeWithdrawnOperation(requestID);
        answer(takenBack);
        handedOver->withdrawalAnswered(requestID, takenBack);
    });
}

}  // namespace kavri
