/*
 * Wraps SystemBoot::systemBootIdentity with a callback that logs the link warning when the boot
 * session cannot be read. Any exception becomes none, which keeps the noexcept promise.
 */
#include "backend/host/CompanionBoot.hpp"

#include "logging/KavriLog.hpp"
#include "platform/system/SystemBoot.hpp"

namespace kavri {

std::optional<std::string> CompanionBoot::systemBootIdentity() noexcept {
    try {
        return SystemBoot::systemBootIdentity([] {
            KavriLog::warning("link",
                              "this computer's boot session cannot be read; the boot time names "
                              "the boot");
        });
    } catch (...) {
        return std::nullopt;  // only memory can fail here
    }
}

}  // namespace kavri
