#pragma once
// The transcript lines an engine has finished so far, collected for the phone while its job
// still runs; the collection starts over when the engine does. A plain value owned by one job;
// no locking of its own.

#include <cstdint>
#include <vector>

#include "backend/models/EngineProgress.hpp"
#include "backend/models/PrivateBetaTranscriptSegment.hpp"
#include "platform/json/Json.hpp"

namespace kavri {

class ProvisionalTranscript {
  public:
    // Empty, with nothing completed.
    ProvisionalTranscript() = default;

    // Adds a report's finished lines. A report whose count is not past a count above 0 means
    // the engine started over: the lines collected before it are dropped first.
    void record(const EngineProgress& progress);

    const std::vector<PrivateBetaTranscriptSegment>& segments() const { return segments_; }
    std::int64_t completed() const { return completed_; }

    // One object per line, in order, each with exactly "startMilliseconds", "endMilliseconds"
    // and "text"; word starts are left out.
    Json json() const;

    bool operator==(const ProvisionalTranscript&) const = default;

  private:
    std::vector<PrivateBetaTranscriptSegment> segments_;
    std::int64_t completed_ = 0;
};

}  // namespace kavri
