#pragma once
// The current boot's name as the backend reads it: the system's boot identity, with the warning
// that the backend logs when the boot session cannot be read.

#include <optional>
#include <string>

namespace kavri {

struct CompanionBoot {
    // SystemBoot::systemBootIdentity() of the running system; when the boot session cannot be
    // read, logs the warning "this computer's boot session cannot be read; the boot time names
    // the boot" (area "link") before falling back to the boot time. Never throws. Any thread.
    static std::optional<std::string> systemBootIdentity() noexcept;
};

}  // namespace kavri
