// Reads arbitrary bytes as a relay byte stream, split into chunks of a size the input chooses:
// the frames found, and whether a length is refused after them, must be those found when the
// same bytes arrive at once, and each readable message, decoded and encoded again, must travel
// through a frame unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <vector>

#include "channels/relay/DesktopRelayFrames.hpp"
#include "channels/relay/DesktopRelayValues.hpp"
#include "platform/json/JsonWriter.hpp"

namespace {

using kavri::DesktopRelayFrames;
using Payloads = std::vector<DesktopRelayFrames::Bytes>;

// The payloads of the bytes fed in chunks of chunkSize, and whether the reader refused a length.
std::pair<Payloads, bool> readAll(std::span<const std::uint8_t> bytes, std::size_t chunkSize) {
    DesktopRelayFrames::Reader reader;
    Payloads payloads;
    bool refused = false;
    for (std::size_t at = 0; at < bytes.size(); at += chunkSize) {
        const auto received =
            reader.append(bytes.subspan(at, std::min(chunkSize, bytes.size() - at)));
        for (const auto p : received.payloads) payloads.emplace_back(p.begin(), p.end());
        if (received.refused) {
            if (refused) std::abort();  // a refusal is answered once
            refused = true;
        }
    }
    return {std::move(payloads), refused};
}

void roundTrip(const DesktopRelayFrames::Bytes& payload) {
    const auto message = DesktopRelayFrames::message(payload);
    if (!message) return;
    const kavri::Json encoded =
        kavri::DesktopRelayValues::encode(kavri::DesktopRelayValues::decode(*message));
    DesktopRelayFrames::Bytes frame;
    try {
        frame = DesktopRelayFrames::encodeMessage(encoded);
    } catch (const DesktopRelayFrames::Failure&) {
        return;  // text that is not UTF-8 cannot come out of the reader, but a size can grow
    }
    const auto again = DesktopRelayFrames::message(std::span(frame).subspan(4));
    if (!again) return;  // the "$double" wrappers can add a level beyond the depth limit
    const kavri::Json reencoded =
        kavri::DesktopRelayValues::encode(kavri::DesktopRelayValues::decode(*again));
    if (kavri::JsonWriter::plain(reencoded) != kavri::JsonWriter::plain(encoded)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t chunkSize = 1 + data[0] % 16;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    const auto [chunked, chunkedFailed] = readAll(bytes, chunkSize);
    const auto [whole, wholeFailed] = readAll(bytes, bytes.size() + 1);
    // The frames before a refused length come out however the bytes were cut: both agree
    // exactly.
    if (chunkedFailed != wholeFailed || chunked != whole) std::abort();
    for (const auto& payload : chunked) roundTrip(payload);
    return 0;
}
