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

std::string DesktopRunnerAutostart::status() const {
    return isEnabled() ? "enabled" : "notRegistered";
}

bool DesktopRunnerAutostart::openSettings() {
    return false;
}

}  // namespace kavri
