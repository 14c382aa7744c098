#pragma once
// The app's login item on Linux: the XDG autostart entry that starts the app's program. Without
// a known autostart folder the item is off and cannot be turned on. Any thread.

#include <filesystem>
#include <optional>
#include <string>

#include "channels/desktop/DesktopRunnerAutostart.hpp"
#include "channels/launcher/XdgAutostartEntry.hpp"

namespace kavri {

class XdgRunnerAutostart : public DesktopRunnerAutostart {
  public:
    // entry: none when no autostart folder is known.
    explicit XdgRunnerAutostart(std::optional<XdgAutostartEntry> entry);
    // The entry in this user's autostart folder that starts program.
    static XdgRunnerAutostart standard(const std::filesystem::path& program);

    bool isEnabled() const override;
    // Throws SystemError (ENOENT when no autostart folder is known).
    void enable() override;
    void disable() override;
    std::string status() const override;

  private:
    std::optional<XdgAutostartEntry> entry_;
};

}  // namespace kavri
