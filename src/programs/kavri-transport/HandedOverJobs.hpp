#pragma once
// The phone jobs that this program's links handed to a service and whose end no link has heard
// yet, each with its stage, which names the service that holds it: a phone's request for a job
// reaches that service on whichever link it comes. A job handed over again (on a later link) is
// still one job.
//
// One withdrawal, one answer: while a withdrawal sent to the job's service is unanswered, the
// job's end waits; once the service took the job back, its end tells the phone nothing (it heard
// "desktop_withdrawn"), and any other end follows the withdrawal's answer. Any thread; ends are
// run without the lock.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/models/PrivateBetaOperationStage.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

class HandedOverJobs {
  public:
    // Tells the phone of the job's end; withdrawn: the phone heard it withdrawn instead, and is
    // told nothing more.
    using End = std::function<void(bool withdrawn)>;

    void handedOver(const std::string& requestID, PrivateBetaOperationStage stage);
    // The job ended: end runs now, or once the withdrawal its service was asked is answered.
    void ended(const std::string& requestID, End end);
    // The stage of the job of the request while a service holds it; none otherwise.
    std::optional<PrivateBetaOperationStage> stageOf(const std::string& requestID) const;
    // A withdrawal of the job goes to its service; its end waits for withdrawalAnswered.
    void withdrawing(const std::string& requestID);
    // The service answered the withdrawal (takenBack: the job had not begun); the ends that
    // waited for it run.
    void withdrawalAnswered(const std::string& requestID, bool takenBack);

  private:
    struct Job {
        std::optional<PrivateBetaOperationStage> stage;  // none once its end was heard
        int unanswered = 0;                              // withdrawals sent to its service
        bool takenBack = false;
        std::vector<End> waiting;  // ends heard while a withdrawal was unanswered
    };

    // Runs end; a job taken back ends without a word to the phone.
    static void finish(const End& end, bool withdrawn);

    mutable Mutex lock_;
    std::map<std::string, Job> jobs_ GUARDED_BY(lock_);
};

}  // namespace kavri
