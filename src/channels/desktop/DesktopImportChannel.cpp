#include "channels/desktop/DesktopImportChannel.hpp"

namespace kavri {

const DesktopChannelError& DesktopImportChannel::failed() {
    static const DesktopChannelError value("import_failed", "The file was not imported.");
    return value;
}

const std::set<std::string>& DesktopImportChannel::refusals() {
    static const std::set<std::string> words = {"import_not_audio", "import_too_long",
                                                "capture_active", failed().code()};
    return words;
}

}  // namespace kavri
