// Feeds arbitrary bytes to the accelerator selection record decoder. Refusals must be the JSON
// decoding error; an accepted record must write bytes that decode to an equal record.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "inference/runtime/AcceleratorSelectionRecord.hpp"
#include "platform/json/JsonDecodingError.hpp"
#include "platform/json/JsonWriter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kavri;
    try {
        const auto record = AcceleratorSelectionRecord::decode(
            std::string_view(reinterpret_cast<const char*>(data), size));
        if (!(AcceleratorSelectionRecord::decode(record.encoded()) == record)) __builtin_trap();
    } catch (const JsonDecodingError&) {
    }
    return 0;
}
