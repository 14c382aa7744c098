#pragma once
// The app's import channel. For now its refusals: the error of a file that was not imported,
// and the refusal words of the recordings program that reach the app as import errors. Built
// once on first read (thread-safe); every read gives the same value.

#include <set>
#include <string>

#include "channels/relay/DesktopChannelError.hpp"

namespace kavri {

class DesktopImportChannel {
  public:
    // Code "import_failed", message "The file was not imported.", no details.
    static const DesktopChannelError& failed();
    // "import_not_audio", "import_too_long", "capture_active" and "import_failed".
    static const std::set<std::string>& refusals();
};

}  // namespace kavri
