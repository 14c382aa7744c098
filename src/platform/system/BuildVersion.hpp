#pragma once
// The version this build was made from, fixed when the build was configured.

#include <string_view>

namespace kavri {

struct BuildVersion {
    // The project's version text ("0.1.0").
    static std::string_view projectVersion() noexcept;
    // The source revision the build was configured at (a short commit name); empty when the
    // source tree named none.
    static std::string_view revision() noexcept;
};

}  // namespace kavri
