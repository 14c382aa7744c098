#pragma once
// Starting the app at login through an XDG autostart entry: the file
// "dk.ulvmarkhaven.kavri.desktop" in the autostart folder ($XDG_CONFIG_HOME/autostart) whose
// Exec line starts the app's program. The entry is there (enabled) or not (notRegistered).
// Any thread; two instances on one folder write whole files, the last one wins.

#include <filesystem>
#include <optional>
#include <string>

namespace kavri {

class XdgAutostartEntry {
  public:
    static constexpr const char* fileName = "dk.ulvmarkhaven.kavri.desktop";

    // The entry in folder that starts program (an absolute path). Touches nothing.
    XdgAutostartEntry(std::filesystem::path folder, std::filesystem::path program);
    // This user's autostart folder: $XDG_CONFIG_HOME (or ~/.config) / "autostart"; none when no
    // home folder is known. Reads the environment.
    static std::optional<std::filesystem::path> standardFolder();

    // Whether the entry file exists.
    bool isEnabled() const;
    // Writes the entry atomically, creating the folder when missing. Throws SystemError:
    // EINVAL for a program path that is not absolute or holds a control character (nothing is
    // written), or the write's own failure (the old entry, if any, stays).
    void enable();
    // Removes the entry; no entry is no failure. Throws SystemError.
    void disable();
    // "enabled" when isEnabled, else "notRegistered".
    std::string status() const;

    // The entry's text for program. Throws SystemError EINVAL as enable does.
    static std::string text(const std::filesystem::path& program);

  private:
    std::filesystem::path file_;
    std::filesystem::path program_;
};

}  // namespace kavri
