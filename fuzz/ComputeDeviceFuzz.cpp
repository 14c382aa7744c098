// Reads arbitrary bytes as a compute-device record: reading either fails with a decoding error
// or gives a device that writes and reads back equal to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "inference/score/ComputeDevice.hpp"
#include "platform/json/JsonDecodingError.hpp"
#include "platform/json/JsonWriter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = kavri::Json::parse(data, data + size, nullptr, false);
    if (value.is_discarded()) return 0;
    try {
        const auto device = kavri::ComputeDevice::fromJson(value);
        const auto text = kavri::JsonWriter::platformStyle(device.toJson());
        if (kavri::ComputeDevice::fromJson(kavri::Json::parse(text)) != device) std::abort();
    } catch (const kavri::JsonDecodingError&) {
    }
    return 0;
}
