#pragma once
// What one phone link tells the program about the phone's work, as it happens: each message of
// the phone (a contact), the operations that wait for their chunks, the jobs it starts with the
// way to stop them, each report of a running job, the phone's pause and resume, each job's end,
// each result the phone acknowledged, and the link's end. Calls come from the link's reading thread
// and from the services' threads, never under the link's lock; an observer must not throw and must
// not call back into the link.

#include <functional>
#include <optional>
#include <string>

#include "backend/host/PrivateBetaOperationFailureCode.hpp"
#include "backend/jobs/PrivateBetaInferenceUpdate.hpp"
#include "backend/protocol/PrivateBetaOperationRequest.hpp"

namespace kavri {

class PhoneLinkObserving {
  public:
    virtual ~PhoneLinkObserving() = default;

    // A message of the phone arrived.
    virtual void phoneContact() = 0;
    // The phone is asked for chunks of this operation, which it still sends.
    virtual void awaitingChunks(const PrivateBetaOperationRequest& request) = 0;
    // The job of this request runs on its service; stop asks the service to cancel it.
    virtual void jobStarted(const PrivateBetaOperationRequest& request,
                            std::function<void()> stop) = 0;
    // A report of the running job.
    virtual void jobUpdated(const std::string& requestID,
                            const PrivateBetaInferenceUpdate& update) = 0;
    // The phone paused (true) or resumed (false) the running job.
    virtual void jobPausedByPhone(const std::string& requestID, bool paused) = 0;
    // The job ended: its result was sent (no code; also for a stored result sent again), or the
    // phone heard of its failure.
    virtual void jobEnded(const std::string& requestID,
                          std::optional<PrivateBetaOperationFailureCode> failure) = 0;
    // The phone acknowledged the result of this request (once, when it is kept), whichever link
    // or run of the program sent it.
    virtual void resultAcknowledged(const PrivateBetaOperationRequest& request) = 0;
    // The link ended; what it started goes on without it.
    virtual void linkEnded() = 0;

  protected:
    PhoneLinkObserving() = default;
    PhoneLinkObserving(const PhoneLinkObserving&) = default;
    PhoneLinkObserving& operator=(const PhoneLinkObserving&) = default;
};

}  // namespace kavri
