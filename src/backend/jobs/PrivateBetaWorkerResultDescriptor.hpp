#pragma once
// The processor's answer for a finished job: where it wrote "result.sealed" and which result
// that is. Every text form of it is the fixed redacted text, so a logged descriptor shows none of
// its identifiers. A plain value; any thread.

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

namespace kavri {

struct PrivateBetaWorkerResultDescriptor {
    std::filesystem::path resultFile;
    std::string requestID;
    std::string manifestSHA256;
    std::string ciphertextSHA256;

    // "PrivateBetaWorkerResultDescriptor(redacted)", for logs and debugging alike.
    static constexpr std::string_view description() noexcept {
        return "PrivateBetaWorkerResultDescriptor(redacted)";
    }
    static constexpr std::string_view debugDescription() noexcept { return description(); }

    bool operator==(const PrivateBetaWorkerResultDescriptor&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const PrivateBetaWorkerResultDescriptor&) {
    return out << PrivateBetaWorkerResultDescriptor::description();
}

}  // namespace kavri
