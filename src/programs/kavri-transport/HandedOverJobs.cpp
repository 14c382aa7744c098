/*
 * Tracks each request's job under one lock, from handedOver until both its end and every
 * withdrawal sent for it are settled. ended runs the end at once or, while a withdrawal is
 * unanswered, parks it in the job's waiting list; withdrawalAnswered counts the answers down and
 * releases the parked ends. An entry is erased only once its stage is cleared and no withdrawal is
 * unanswered, so takenBack lasts until the end arrives. Every end runs through finish, outside the
 * lock.
 */
#include "programs/kavri-transport/HandedOverJobs.hpp"

#include "logging/KavriLog.hpp"

namespace kavri {

void HandedOverJobs::handedOver(const std::string& requestID, PrivateBetaOperationStage stage) {
    MutexLock hold(lock_);
    Job& job = jobs_[requestID];
    job.stage = stage;
    // A job handed over again loses an earlier takenBack, so its next end is told as usual.
    job.takenBack = false;
}

void HandedOverJobs::ended(const std::string& requestID, End end) {
    bool withdrawn = false;
    {
        MutexLock hold(lock_);
        const auto found = jobs_.find(requestID);
        if (found != jobs_.end()) {
            Job& job = found->second;
            job.stage.reset();
            if (job.unanswered > 0) {
                job.waiting.push_back(std::move(end));
                return;
            }
            withdrawn = job.takenBack;
            jobs_.erase(found);
        }
    }
    // An end for a request not held here runs at once, with withdrawn false.
    finish(end, withdrawn);
}

std::optional<PrivateBetaOperationStage> HandedOverJobs::stageOf(
    const std::string& requestID) const {
    MutexLock hold(lock_);
    const auto found = jobs_.find(requestID);
    return found == jobs_.end() ? std::nullopt : found->second.stage;
}

void HandedOverJobs::withdrawing(const std::string& requestID) {
    MutexLock hold(lock_);
    ++jobs_[requestID].unanswered;
}

void HandedOverJobs::withdrawalAnswered(const std::string& requestID, bool takenBack) {
    std::vector<End> waiting;
    bool withdrawn = false;
    {
        MutexLock hold(lock_);
        const auto found = jobs_.find(requestID);
        if (found == jobs_.end()) return;
        Job& job = found->second;
        // The guard keeps an answer with no matching withdrawing from driving the count below
        // zero.
        if (job.unanswered > 0) --job.unanswered;
        job.takenBack = job.takenBack || takenBack;
        withdrawn = job.takenBack;
        // A takenBack answer releases parked ends even while other withdrawals are unanswered:
        // with two sent and an end parked, a first answer of true leaves unanswered at 1 and runs
        // the end withdrawn.
        if (job.unanswered == 0 || withdrawn) waiting.swap(job.waiting);
        // Kept while its end is still to come, so that the end of a job taken back says nothing.
        if (job.unanswered == 0 && !job.stage) jobs_.erase(found);
    }
    // Run after the lock is released, so an end may call back into this object.
    for (const auto& end : waiting) finish(end, withdrawn);
}

void HandedOverJobs::finish(const End& end, bool withdrawn) {
    if (withdrawn) {
        KavriLog::info("link", "a withdrawn job ended; the phone heard of it when it withdrew it");
    }
    end(withdrawn);
}

}  // namespace kavri
