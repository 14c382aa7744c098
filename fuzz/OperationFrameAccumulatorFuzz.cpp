// Feeds arbitrary bytes to the operation wire's frame accumulator at split points the input
// chooses, and follows the same stream with a plain reference reader: both must release the same
// frames and refuse the same prefixes; after every call the accumulator holds exactly the
// reference's unfinished bytes, never a complete frame, and at most 23,068,767 bytes.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/protocol/PrivateBetaOperationFrameCodec.hpp"
#include "backend/protocol/PrivateBetaOperationWireProtocol.hpp"

namespace {

using namespace kavri;
using Bytes = std::vector<std::uint8_t>;
using Wire = PrivateBetaOperationWireProtocol;

struct Reference {
    Bytes pending;

    // The frames of the bytes, or false when a prefix is refused (pending is then empty).
    bool append(const Bytes& bytes, std::vector<Bytes>& frames) {
        pending.insert(pending.end(), bytes.begin(), bytes.end());
        while (pending.size() >= 4) {
            const std::size_t length = (std::size_t{pending[0]} << 24) |
                                       (std::size_t{pending[1]} << 16) |
                                       (std::size_t{pending[2]} << 8) | pending[3];
            if (length == 0 || length > Wire::maximumEnvelopeBytes) {
                pending.clear();
                return false;
            }
            if (pending.size() < 4 + length) break;
            frames.emplace_back(pending.begin(), pending.begin() + 4 + length);
            pending.erase(pending.begin(), pending.begin() + 4 + length);
        }
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    PrivateBetaOperationFrameAccumulator accumulator;
    Reference reference;
    while (input.remaining_bytes() > 0) {
        const Bytes piece =
            input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 600));
        std::vector<Bytes> expected;
        const bool accepted = reference.append(piece, expected);
        std::vector<Bytes> frames;
        bool refused = false;
        try {
            for (const auto frame : accumulator.append(piece))
                frames.emplace_back(frame.begin(), frame.end());
        } catch (const PrivateBetaOperationWireError& error) {
            if (error.kind() != PrivateBetaOperationWireError::Case::invalidFrame) __builtin_trap();
            refused = true;
        }
        if (refused == accepted) __builtin_trap();
        if (accepted && frames != expected) __builtin_trap();
        for (const Bytes& frame : frames)
            if (PrivateBetaOperationFrameCodec::decode(frame).size() + 4 != frame.size())
                __builtin_trap();
        if (accumulator.bufferedBytes() != reference.pending.size()) __builtin_trap();
        if (accumulator.hasPartialFrame() != !reference.pending.empty()) __builtin_trap();
        if (accumulator.bufferedBytes() > Wire::maximumEnvelopeBytes + 3) __builtin_trap();
    }
    return 0;
}
