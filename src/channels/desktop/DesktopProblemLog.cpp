/*
 * Builds the problem log from the app's own log: `lines` answers at once with the recent lines,
 * and `forget` calls `forgetFile` before completing.
 */
#include "channels/desktop/DesktopProblemLog.hpp"

#include "logging/KavriLog.hpp"

namespace kavri {

DesktopProblemLog DesktopProblemLog::ownFile() {
    return {
        [](std::function<void(std::vector<std::string>)> done) { done(KavriLog::recentLines()); },
        [](std::function<void()> done) {
            KavriLog::forgetFile();
            done();
        }};
}

}  // namespace kavri
