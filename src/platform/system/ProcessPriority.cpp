/*
 * Applies a nice value to a whole process group through setpriority(PRIO_PGRP) and turns a refusal
 * into SystemError.
 */
#include "platform/system/ProcessPriority.hpp"

#include <sys/resource.h>

#include <cerrno>

#include "platform/errors/SystemError.hpp"

namespace kavri {

void ProcessPriority::setForGroup(std::int32_t groupLeader, int niceValue) {
    constexpr const char* attempt = "set a program group's priority";
    if (groupLeader <= 0) throw SystemError(attempt, EINVAL);
    if (::setpriority(PRIO_PGRP, static_cast<id_t>(groupLeader), niceValue) != 0) {
        SystemError::throwLast(attempt);
    }
}

}  // namespace kavri
