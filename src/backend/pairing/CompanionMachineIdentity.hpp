#pragma once
// This computer's name for binding secrets to it, and the ports and advertised service types of
// the pairing and operation services.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavri {

struct CompanionMachineIdentity {
    static constexpr std::string_view label = "dk.ulvmarkhaven.kavri.machine-id.v1";

    // The tag of a machine identifier: the SHA-256, as 64 lower-case hexadecimal digits, of the
    // label, one zero byte and the identifier's bytes, plainly concatenated. None for an absent
    // or empty identifier. Never throws. Any thread.
    static std::optional<std::string> tag(std::optional<std::span<const std::uint8_t>> identifier);

    // The tag of this computer's machine identifier (MachineInfo::machineIdentifier) as the 64
    // UTF-8 bytes of its text: what InstallationBoundSecrets binds items to. Throws SystemError
    // (ENOENT) when the computer has no machine identifier, never an absent tag. Any thread.
    static std::vector<std::uint8_t> systemTagBytes();
};

struct CompanionServicePorts {
    static constexpr std::uint16_t pairing = 4470;
    static constexpr std::uint16_t operation = 4471;
};

struct CompanionServiceType {
    static constexpr std::string_view pairing = "_kavri-pair._tcp";
    static constexpr std::string_view operation = "_kavri._tcp";
};

}  // namespace kavri
