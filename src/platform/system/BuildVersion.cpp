#include "platform/system/BuildVersion.hpp"

// Defined for this file alone by the build, so that no other object changes with the revision.
#ifndef KAVRI_PROJECT_VERSION
#define KAVRI_PROJECT_VERSION ""
#endif
#ifndef KAVRI_BUILD_REVISION
#define KAVRI_BUILD_REVISION ""
#endif

namespace kavri {

std::string_view BuildVersion::projectVersion() noexcept {
    return KAVRI_PROJECT_VERSION;
}

std::string_view BuildVersion::revision() noexcept {
    return KAVRI_BUILD_REVISION;
}

}  // namespace kavri
