/*
 * Accumulates the lines from successive engine progress reports and writes them as a JSON list
 * without word starts.
 */
#include "backend/models/ProvisionalTranscript.hpp"

#include <nlohmann/json.hpp>

namespace kavri {

void ProvisionalTranscript::record(const EngineProgress& progress) {
    // After a report with count 3, a later report with count 3 or 2 clears the lines first; the
    // first report never clears, since completed_ is still 0.
    if (completed_ > 0 && progress.completed() <= completed_) segments_.clear();
    completed_ = progress.completed();
    segments_.insert(segments_.end(), progress.finished().begin(), progress.finished().end());
}

Json ProvisionalTranscript::json() const {
    Json lines = Json::array();
    for (const auto& segment : segments_) {
        lines.push_back({{"startMilliseconds", segment.startMilliseconds()},
                         {"endMilliseconds", segment.endMilliseconds()},
                         {"text", segment.text()}});
    }
    return lines;
}

}  // namespace kavri
