#pragma once
// The seam to the app's login item, which the native runner supplies.

#include <string>

namespace kavri {

// The app's login item, supplied by the native runner. Any thread.
class DesktopRunnerAutostart {
  public:
    virtual ~DesktopRunnerAutostart() = default;
    virtual bool isEnabled() const = 0;
    // Throw on failure.
    virtual void enable() = 0;
    virtual void disable() = 0;
    // "enabled" when isEnabled, else "notRegistered".
    virtual std::string status() const;
    // Opens the system's login-item settings; true when they opened. Default: false.
    virtual bool openSettings();
};

}  // namespace kavri
