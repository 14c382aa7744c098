/*
 * Supplies the default status text from `isEnabled`, and a default `openSettings` that reports the
 * settings did not open.
 */
#include "channels/desktop/DesktopRunnerAutostart.hpp"

namespace kavri {

std::string DesktopRunnerAutostart::status() const {
    return isEnabled() ? "enabled" : "notRegistered";
}

bool DesktopRunnerAutostart::openSettings() {
    return false;
}

}  // namespace kavri
