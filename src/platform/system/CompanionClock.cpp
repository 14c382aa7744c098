/*
 * Reads std::chrono::system_clock directly; keeps no state.
 */
#include "platform/system/CompanionClock.hpp"

namespace kavri {

std::chrono::system_clock::time_point CompanionSystemClock::now() const {
    return std::chrono::system_clock::now();
}

}  // namespace kavri
