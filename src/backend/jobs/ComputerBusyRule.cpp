/*
 * Applies the busy thresholds to a window of load readings, with a gap between the two tests.
 * isBusy needs an average above its threshold; isFree needs each average at least its margin
 * below; a hot load decides both. With the standard rule, a processor mean of 0.47 is neither busy
 * (not above 0.5) nor free (above 0.45), so the caller keeps its last decision.
 */
#include "backend/jobs/ComputerBusyRule.hpp"

#include <algorithm>

namespace kavri {

namespace {

bool anyHot(std::span<const ComputerLoad> loads) {
    return std::ranges::any_of(loads, &ComputerLoad::hot);
}

}  // namespace

ComputerBusyRule ComputerBusyRule::decided() {
    return {.processor = 0.5,
            .graphics = 0.1,
            .window = 10,
            .idleBeforeStart = 10,
            .busyBeforePause = 30,
            .idleBeforeResume = 10,
            .processorMargin = 0.05,
            .graphicsMargin = 0.03,
            .minimumHold = 10};
}

ComputerBusyRule::Averages ComputerBusyRule::averages(std::span<const ComputerLoad> loads) {
    Averages result;
    double graphicsSum = 0;
    int graphicsCount = 0;
    for (const auto& load : loads) {
        result.processor += load.otherProcessor;
        // Readings without a graphics share add only to the processor mean, so the graphics mean
        // covers just the shares present.
        if (load.otherGraphics) {
            graphicsSum += *load.otherGraphics;
            ++graphicsCount;
        }
    }
    if (!loads.empty()) result.processor /= static_cast<double>(loads.size());
    if (graphicsCount > 0) result.graphics = graphicsSum / graphicsCount;
    return result;
}

bool ComputerBusyRule::isBusy(std::span<const ComputerLoad> loads) const {
    if (loads.empty()) return false;
    const auto mean = averages(loads);
    return mean.processor > processor || mean.graphics > graphics || anyHot(loads);
}

bool ComputerBusyRule::isFree(std::span<const ComputerLoad> loads) const {
    if (loads.empty()) return true;
    const auto mean = averages(loads);
    return mean.processor <= processor - processorMargin &&
           mean.graphics <= graphics - graphicsMargin && !anyHot(loads);
}

}  // namespace kavri
