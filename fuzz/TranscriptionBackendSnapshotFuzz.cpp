// Decodes the backend snapshot document from arbitrary bytes: it must be refused with the
// snapshot's own error or accepted, never crash, and an accepted snapshot must encode within the
// size bound to a document that decodes equal and encodes to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/TranscriptionBackendSnapshot.hpp"

namespace {

using kavri::TranscriptionBackendSnapshot;

void require(bool holds) {
    if (!holds) std::abort();
}

std::optional<TranscriptionBackendSnapshot> decoded(std::string_view bytes) {
    try {
        return TranscriptionBackendSnapshot::decode(bytes);
    } catch (const kavri::PrivateBetaOperationError&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto snapshot = decoded(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!snapshot) return 0;
    std::string document;
    try {
        document = snapshot->encode();
    } catch (const kavri::PrivateBetaOperationError&) {
        // A reader's bare "/" may grow past the bound once escaped; such a snapshot cannot be
        // sent, which encode reports.
        return 0;
    }
    const auto again = decoded(document);
    require(again && *again == *snapshot);
    require(again->encode() == document);
    return 0;
}
