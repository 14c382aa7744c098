// Feeds arbitrary bytes to the accelerator module manifest decoder. Refusals must be the JSON
// decoding error; an accepted module must write back to JSON that decodes to an equal module.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "inference/runtime/AcceleratorModule.hpp"
#include "platform/json/JsonDecodingError.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kavri;
    try {
        const auto module =
            AcceleratorModule::decode(std::string_view(reinterpret_cast<const char*>(data), size));
        const auto text = module.toJson().dump();
        if (!(AcceleratorModule::decode(text) == module)) __builtin_trap();
    } catch (const JsonDecodingError&) {
    }
    return 0;
}
