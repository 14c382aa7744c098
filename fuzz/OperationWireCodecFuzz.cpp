// Decodes arbitrary envelope frames with the operation wire's codec at a fixed time. The first
// byte chooses the manifest held (none, one with a recording record, one without) and whether a
// body follows: then 4 big-endian bytes give its length and the body comes next; the rest is the
// envelope frame. Only wire errors may leave decode; an accepted message, encoded and read back
// through the accumulator, must give the same bytes and an equal record.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "FuzzAnalysisManifests.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/PrivateBetaOperationFrameCodec.hpp"
#include "backend/protocol/PrivateBetaOperationWireCodec.hpp"

namespace {

using namespace kavri;
using Bytes = std::vector<std::uint8_t>;
using Codec = PrivateBetaOperationWireCodec;
using Message = PrivateBetaOperationWireMessage;

const PrivateBetaAnalysisManifest* manifestOf(std::uint8_t selector) {
    switch (selector & 3) {
        case 1:
            return &fuzzing::manifestWithRecordingRecord();
        case 2:
            return &fuzzing::manifestWithoutRecordingRecord();
        default:
            return nullptr;
    }
}

std::optional<Message> decoded(std::span<const std::uint8_t> frame,
                               const PrivateBetaAnalysisManifest* manifest,
                               std::optional<Bytes> body) {
    try {
        return Codec::decode(frame, fuzzing::manifestNow, manifest, std::move(body));
    } catch (const PrivateBetaOperationWireError&) {
        return std::nullopt;
    }
}

// Records without an equality of their own (the refresh payload) compare by their objects.
bool sameRecord(const Message& a, const Message& b) {
    return std::visit(
        [](const auto& x, const auto& y) {
            using X = std::decay_t<decltype(x)>;
            using Y = std::decay_t<decltype(y)>;
            if constexpr (!std::is_same_v<X, Y>) {
                return false;
            } else if constexpr (requires { x == y; }) {
                return x == y;
            } else {
                return OperationJSONEquality::same(x.json(), y.json());
            }
        },
        a.payload(), b.payload());
}

void mustRoundTrip(const Message& message, const PrivateBetaAnalysisManifest* manifest) {
    const Bytes wire = Codec::encode(message);
    auto frames = PrivateBetaOperationFrameAccumulator().append(wire);
    if (frames.empty() || Codec::carriesBody(frames[0]) != (frames.size() == 2)) __builtin_trap();
    std::optional<Bytes> body;
    if (frames.size() == 2) body = PrivateBetaOperationFrameCodec::decodeBody(frames[1]);
    const auto again = decoded(frames[0], manifest, std::move(body));
    if (!again || again->kind() != message.kind() || !sameRecord(*again, message) ||
        Codec::encode(*again) != wire)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::span<const std::uint8_t> input(data, size);
    const std::uint8_t selector = input[0];
    input = input.subspan(1);
    std::optional<Bytes> body;
    if (selector & 4) {
        if (input.size() < 4) return 0;
        std::size_t length = (std::size_t{input[0]} << 24) | (std::size_t{input[1]} << 16) |
                             (std::size_t{input[2]} << 8) | input[3];
        input = input.subspan(4);
        length = std::min(length, input.size());
        body.emplace(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(length));
        input = input.subspan(length);
    }
    const PrivateBetaAnalysisManifest* manifest = manifestOf(selector);
    if (const auto message = decoded(input, manifest, std::move(body)))
        mustRoundTrip(*message, manifest);
    return 0;
}
