/*
 * Computes the machine tag by hashing a fixed label, a zero byte and the identifier, then writes
 * the digest as lower-case hex. systemTagBytes applies this to this computer's identifier and
 * returns the bytes of that text.
 */
#include "backend/pairing/CompanionMachineIdentity.hpp"

#include <cerrno>

#include "platform/crypto/Sha256.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/MachineInfo.hpp"

namespace kavri {

std::optional<std::string> CompanionMachineIdentity::tag(
    std::optional<std::span<const std::uint8_t>> identifier) {
    if (!identifier || identifier->empty()) return std::nullopt;
    Sha256 hasher;
    hasher.update(label);
    // The zero byte marks where the label ends and the identifier begins.
    const std::uint8_t separator = 0;
    hasher.update(&separator, 1);
    hasher.update(identifier->data(), identifier->size());
    return lowerHex(hasher.finish());
}

std::vector<std::uint8_t> CompanionMachineIdentity::systemTagBytes() {
    const auto identifier = MachineInfo::machineIdentifier();
    if (!identifier) throw SystemError("read this computer's machine identifier", ENOENT);
    const auto text = tag(
        std::span(reinterpret_cast<const std::uint8_t*>(identifier->data()), identifier->size()));
    return std::vector<std::uint8_t>(text->begin(), text->end());
}

}  // namespace kavri
