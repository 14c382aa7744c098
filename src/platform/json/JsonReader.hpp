#pragma once
// The plain JSON reader, counterpart of JsonWriter::plain: any well-formed UTF-8 JSON text whose
// top level is an object or an array. Objects keep their keys in text order; a key repeated in
// one object keeps its first place and its last value, as the JSON library's own reader does.
// Reading is linear in the text's length, even for one object of a million keys.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/Json.hpp"

namespace kavri {

struct JsonReader {
    // The value of text; none when it is not JSON, has a scalar at the top, or nests objects and
    // arrays more than maximumDepth levels deep (the top level is level 1). Never throws but for
    // lack of memory. Any thread.
    static std::optional<Json> plain(std::string_view text, std::size_t maximumDepth);
    // The keys of the object that text holds, in text order (a repeated key as often as it
    // stands there); none when plain refuses text or answers no object. Builds no value: for a
    // large text of which only the top-level keys matter. Never throws but for lack of memory.
    // Any thread.
    static std::optional<std::vector<std::string>> topLevelKeys(std::string_view text,
                                                                std::size_t maximumDepth);
    // Whether plain refuses text for a number beyond the range of a double ("1e400"), which the
    // grammar of JSON allows: the first fault the reading meets. Never throws but for lack of
    // memory. Any thread.
    static bool holdsNumberOutOfRange(std::string_view text);
};

}  // namespace kavri
