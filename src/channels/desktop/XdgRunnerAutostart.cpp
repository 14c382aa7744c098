/*
 * Makes the login item an optional XDG autostart entry. Every query and change forwards to the
 * entry when there is one. Without an entry the item reads as off, turning it off does nothing,
 * and turning it on throws.
 */
#include "channels/desktop/XdgRunnerAutostart.hpp"

#include <cerrno>
#include <utility>

#include "platform/errors/SystemError.hpp"

namespace kavri {

XdgRunnerAutostart::XdgRunnerAutostart(std::optional<XdgAutostartEntry> entry)
    : entry_(std::move(entry)) {}

XdgRunnerAutostart XdgRunnerAutostart::standard(const std::filesystem::path& program) {
    const auto folder = XdgAutostartEntry::standardFolder();
    // With no autostart folder, the item has no entry.
    if (!folder) return XdgRunnerAutostart(std::nullopt);
    return XdgRunnerAutostart(XdgAutostartEntry(*folder, program));
}

bool XdgRunnerAutostart::isEnabled() const {
    return entry_ && entry_->isEnabled();
}

void XdgRunnerAutostart::enable() {
    if (!entry_) throw SystemError("find the autostart folder", ENOENT);
    entry_->enable();
}

void XdgRunnerAutostart::disable() {
    if (entry_) entry_->disable();
}

std::string XdgRunnerAutostart::status() const {
    return entry_ ? entry_->status() : DesktopRunnerAutostart::status();
}

}  // namespace kavri
