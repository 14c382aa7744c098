#pragma once
// The progress an engine reports while it runs: how much is done, of how much (in the engine's
// own units: windows, pieces, percent), and the transcript lines finished since its previous
// report. It travels to the phone inside the job's progress messages, whose readers rebuild it
// through make, so a report outside the bounds never arrives from the wire either.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "backend/models/PrivateBetaTranscriptSegment.hpp"

namespace kavri {

class EngineProgress {
  public:
    static constexpr std::int64_t maximumTotal = 10000;

    // The report, or none unless 1 ≤ total ≤ maximumTotal and 0 ≤ completed ≤ total; callers
    // drop a report that is not built. Any thread.
    static std::optional<EngineProgress> make(std::int64_t completed, std::int64_t total,
                                              std::vector<PrivateBetaTranscriptSegment> finished);

    std::int64_t completed() const { return completed_; }
    std::int64_t total() const { return total_; }
    const std::vector<PrivateBetaTranscriptSegment>& finished() const { return finished_; }

    bool operator==(const EngineProgress&) const = default;

  private:
    EngineProgress(std::int64_t completed, std::int64_t total,
                   std::vector<PrivateBetaTranscriptSegment> finished);

    std::int64_t completed_;
    std::int64_t total_;
    std::vector<PrivateBetaTranscriptSegment> finished_;
};

// Called with each report while an engine run lasts, on the run's thread or threads of its own;
// an engine never keeps it beyond the run.
using EngineProgressCallback = std::function<void(const EngineProgress&)>;

}  // namespace kavri
