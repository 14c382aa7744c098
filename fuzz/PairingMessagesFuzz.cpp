// Feeds arbitrary bytes to the pairing exchange's readers: a frame's length prefix, the message
// reader and the paired-phone record. They refuse only with PrivateBetaOperationWireError; a
// message or record they accept writes back to text that reads to an equal value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/pairing/PairedPhone.hpp"
#include "backend/pairing/PairingMessages.hpp"

namespace {

void readPrefix(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) return;
    try {
        const auto count = kavri::PairingMessages::announcedBytes(bytes.first<4>());
        if (count == 0 || count > kavri::PairingMessages::maximumMessageBytes) std::abort();
    } catch (const kavri::PrivateBetaOperationWireError&) {
    }
}

void readMessage(std::span<const std::uint8_t> bytes) {
    try {
        const auto message = kavri::PairingMessages::decode(bytes);
        const auto frame = kavri::PairingMessages::frame(message);
        if (kavri::PairingMessages::decode(std::span(frame).subspan(4)) != message) std::abort();
    } catch (const kavri::PrivateBetaOperationWireError&) {
    }
}

void readPairedPhone(std::string_view text) {
    try {
        const auto phone = kavri::PairedPhone::fromJSON(text);
        if (kavri::PairedPhone::fromJSON(phone.json()) != phone) std::abort();
    } catch (const kavri::PrivateBetaOperationWireError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    readPrefix(bytes);
    readMessage(bytes);
    readPairedPhone(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
