// Reads arbitrary bytes as a reply envelope of the interface's standard codec. An envelope that
// reads must write again (a success as a success, a failure as an error), and the written bytes
// must read back to the same answer kind and write the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "channels/desktop/FlutterStandardCodec.hpp"

using kavri::DesktopChannelAnswer;
using kavri::FlutterStandardCodec;

namespace {

FlutterStandardCodec::Bytes written(const DesktopChannelAnswer& answer) {
    if (answer.kind() == DesktopChannelAnswer::Kind::result) {
        return FlutterStandardCodec::encodeSuccess(answer.value());
    }
    const auto& error = *answer.error();
    return FlutterStandardCodec::encodeError(error.code(), error.message(), error.details());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<DesktopChannelAnswer> answer;
    try {
        answer = FlutterStandardCodec::decodeEnvelope(std::span(data, size));
    } catch (const FlutterStandardCodec::Malformed&) {
        return 0;
    }
    const auto bytes = written(*answer);
    const auto again = FlutterStandardCodec::decodeEnvelope(bytes);
    if (again.kind() != answer->kind()) std::abort();
    if (again.kind() == DesktopChannelAnswer::Kind::failure &&
        (again.error()->code() != answer->error()->code() ||
         again.error()->message() != answer->error()->message())) {
        std::abort();
    }
    if (written(again) != bytes) std::abort();
    return 0;
}
