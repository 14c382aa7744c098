// Feeds arbitrary bytes to the phone check-in state reader, which reads what other programs send.
// It refuses only with the protocol's two errors; a state it accepts writes back to JSON that
// reads to an equal state and writes the same bytes again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/pairing/PhoneCheckIn.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<kavri::PhoneCheckInState> state;
    try {
        state.emplace(kavri::PhoneCheckInState::fromJSON(
            std::string_view(reinterpret_cast<const char*>(data), size)));
    } catch (const kavri::PrivateBetaOperationError&) {
        return 0;
    } catch (const kavri::PrivateBetaOperationWireError&) {
        return 0;
    }
    const std::string written = state->json();
    const auto again = kavri::PhoneCheckInState::fromJSON(written);
    if (!(again == *state) || again.json() != written) std::abort();
    return 0;
}
