#pragma once
// The interface toolkit's standard method codec: method calls, reply envelopes and event
// envelopes, whose values are those of its standard message codec. Values are the system's Json:
// null, Booleans, integers, doubles, text, bytes (the binary kind), lists and text-keyed maps.
//
// Reading takes every value tag 0 to 14: large integers (tag 5) read as text, typed numeric
// lists (tags 9, 10, 11, 14) as plain lists of integers or doubles. A null at the top of a
// message part reads as absent, a nested one as Json null. Writing uses tags 0-4, 6-8, 12 and
// 13 only; absent and Json null are both written as tag 0.
//
// Limits: containers nested more than maximumDepth deep are refused both ways; storage reserved
// from a declared count never exceeds what the remaining bytes can hold; a size above
// 4,294,967,295 is refused rather than truncated. Stateless: any thread, any number at once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channels/relay/DesktopChannelAnswer.hpp"
#include "platform/errors/KavriError.hpp"
#include "platform/json/Json.hpp"

namespace kavri {

struct FlutterStandardCodec {
    using Bytes = std::vector<std::uint8_t>;

    // The codec's one error: every refusal, reading or writing.
    class Malformed : public KavriError {
      public:
        Malformed();
    };

    static constexpr std::size_t maximumDepth = 1000;
    static constexpr std::uint64_t maximumSize = 4'294'967'295;

    struct MethodCall {
        std::string method;
        std::optional<Json> arguments;
    };

    // A method call: the name (a text value), then the arguments; nothing may follow. Throws
    // Malformed.
    static MethodCall decodeMethodCall(std::span<const std::uint8_t> bytes);
    // Throws Malformed when the name or the arguments cannot be written (text that is not
    // UTF-8, an unsigned integer above the signed 64-bit range, a size or depth too large).
    static Bytes encodeMethodCall(std::string_view method, const std::optional<Json>& arguments);
    static Bytes encodeMethodCall(std::string_view method, const Json& arguments);

    // The flag 0, then the result. Throws Malformed as encodeMethodCall.
    static Bytes encodeSuccess(const std::optional<Json>& result);
    static Bytes encodeSuccess(const Json& result);
    // The flag 1, the code, the message (tag 0 when absent) and the details. Throws Malformed.
    static Bytes encodeError(std::string_view code, const std::optional<std::string>& message,
                             const std::optional<Json>& details);

    // A success envelope (flag 0, nothing may follow the result) as a result answer; any other
    // flag as a failure answer built from the code (text), the message (text, or null for
    // none) and the details (bytes after them are not examined). Throws Malformed.
    static DesktopChannelAnswer decodeEnvelope(std::span<const std::uint8_t> bytes);
};

}  // namespace kavri
