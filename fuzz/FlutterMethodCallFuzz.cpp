// Reads arbitrary bytes as a method call of the interface's standard codec. A call that reads
// must write again, and the written bytes must read back to a call that writes the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "channels/desktop/FlutterStandardCodec.hpp"

using kavri::FlutterStandardCodec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FlutterStandardCodec::MethodCall call;
    try {
        call = FlutterStandardCodec::decodeMethodCall(std::span(data, size));
    } catch (const FlutterStandardCodec::Malformed&) {
        return 0;
    }
    const auto written = FlutterStandardCodec::encodeMethodCall(call.method, call.arguments);
    const auto again = FlutterStandardCodec::decodeMethodCall(written);
    if (again.method != call.method) std::abort();
    if (FlutterStandardCodec::encodeMethodCall(again.method, again.arguments) != written) {
        std::abort();
    }
    return 0;
}
