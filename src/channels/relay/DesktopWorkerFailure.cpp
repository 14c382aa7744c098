/*
 * Constructs the worker-failure error, handing the reason to KavriError as its description and
 * keeping it for equality.
 */
#include "channels/relay/DesktopWorkerFailure.hpp"

#include <utility>

namespace kavri {

DesktopWorkerFailure::DesktopWorkerFailure(std::string reason)
    : KavriError("DesktopWorkerFailure", "CompanionDesktopChannels.DesktopWorkerFailure", 1,
                 reason),
      reason_(std::move(reason)) {}

}  // namespace kavri
