#pragma once
// What the phone last heard of one running job, so that every report it hears carries the job's
// whole standing: its units, its pause by the phone or by a busy computer, and its waits for the
// cloud line or a model. A step's sealed lines go out with that step's own report, whose
// completed count their associated data binds: the job's service sends a step's lines just before
// the step's report, and only the report tells the job's total (a link that took over a running
// job, as after a restart, has heard none). Lines whose report does not come are dropped; the
// lines of a later step hold them as well, as each step's lines hold all gathered so far.
// Not thread-safe: its owner guards it.

#include <optional>
#include <string>

#include "backend/jobs/PrivateBetaInferenceUpdate.hpp"
#include "backend/models/EngineProgress.hpp"
#include "backend/protocol/PrivateBetaOperationProgress.hpp"

namespace kavri {

class PhoneJobStanding {
  public:
    // requestID: the job's request, 32 lower-case hexadecimal digits.
    explicit PhoneJobStanding(std::string requestID);

    // Takes an update of the job's service; answers the report the phone is to hear now, or none
    // when the update changes nothing the phone is shown (a turn) or is lines that wait for their
    // step's report. Throws PrivateBetaOperationWireError when the report cannot be made.
    std::optional<PrivateBetaOperationProgress> take(const PrivateBetaInferenceUpdate& update);
    // The phone paused (true) or resumed the job; a pause is repeated from now on, before any
    // report. Throws as take.
    void pausedByPhone(bool paused);
    // While the job is paused, the last report the phone heard (without lines), to be heard again
    // so the phone knows the job still waits; none otherwise.
    std::optional<PrivateBetaOperationProgress> pausedRepeat() const;

  private:
    PrivateBetaOperationProgress report(const PrivateBetaSealedLines* lines) const;

    std::string requestID_;
    std::optional<EngineProgress> units_;
    bool computerBusy_ = false;
    bool pausedByPhone_ = false;
    bool waitsForOpenRouter_ = false;
    bool waitsForModel_ = false;
    std::optional<PrivateBetaSealedLines> lines_;           // waiting for their step's report
    std::optional<PrivateBetaOperationProgress> lastSent_;  // without lines
};

}  // namespace kavri
