// Reads arbitrary bytes with the strict operation reader. It either refuses with the one wire
// error or gives a value that the platform's reader (nlohmann's, with the one rule for whole
// numbers beyond the 64-bit ranges) also reads from the same bytes, equal to it and typed the
// same way.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "platform/json/JsonNumbers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    kavri::Json strict;
    try {
        strict = kavri::StrictOperationJSON::decode(bytes);
    } catch (const kavri::PrivateBetaOperationWireError&) {
        return 0;
    }
    const auto standard = kavri::parseJsonText(bytes);
    if (standard.is_discarded()) std::abort();
    if (strict != standard || strict.dump() != standard.dump()) std::abort();
    if (!strict.is_object() && !strict.is_array()) std::abort();
    return 0;
}
