#include "channels/relay/DesktopOperationHandling.hpp"

namespace kavri {

void DesktopOperationHandling::nameArrivingCopy(const PrivateBetaSealedCopyName&) {}

void DesktopOperationHandling::phoneCheckIn(const PhoneCheckInState&, Completion completion) {
    completion(false);
}

}  // namespace kavri
