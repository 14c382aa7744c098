/*
 * Chooses the service base at start-up: the fixed OpenRouter address, or in test builds a loopback
 * http address taken from the environment.
 */
#include "CloudServiceBase.hpp"

#include <cstdlib>

#include "CloudHttpSender.hpp"
#include "logging/KavriLog.hpp"
#include "platform/text/LoopbackHttp.hpp"

namespace kavri {

bool CloudServiceBase::isLoopbackHttp(std::string_view text) {
    return kavri::isLoopbackHttp(text);
}

CloudServiceBase CloudServiceBase::current() {
#if KAVRI_TEST_SEAMS
    if (const char* base = std::getenv("KAVRI_TEST_CLOUD_BASE")) {
        // An address that fails the loopback check is ignored, and the real service is used.
        if (isLoopbackHttp(base)) return {base, true};
        KavriLog::warning("cloud", "KAVRI_TEST_CLOUD_BASE is no loopback http address: unused");
    }
#endif
    return {std::string(CloudHttpSender::serviceBase), false};
}

}  // namespace kavri
