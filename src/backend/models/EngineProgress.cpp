/*
 * Implements the checked factory and the private constructor that only it calls, so no report
 * outside the bounds can be built.
 */
#include "backend/models/EngineProgress.hpp"

#include <utility>

namespace kavri {

std::optional<EngineProgress> EngineProgress::make(
    std::int64_t completed, std::int64_t total,
    std::vector<PrivateBetaTranscriptSegment> finished) {
    // make(0, 10001, {}) is refused because the total exceeds maximumTotal, while make(10000,
    // 10000, {}) is built.
    if (total < 1 || total > maximumTotal || completed < 0 || completed > total) {
        return std::nullopt;
    }
    return EngineProgress(completed, total, std::move(finished));
}

EngineProgress::EngineProgress(std::int64_t completed, std::int64_t total,
                               std::vector<PrivateBetaTranscriptSegment> finished)
    : completed_(completed), total_(total), finished_(std::move(finished)) {}

}  // namespace kavri
