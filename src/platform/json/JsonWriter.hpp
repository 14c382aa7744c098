#pragma once
// Byte-exact JSON writers.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/errors/KavriError.hpp"
#include "platform/json/Json.hpp"

namespace kavri {

// Refusal of a value that has no JSON text: a non-finite number, text that is not UTF-8, or
// binary data.
class JsonWriteError : public KavriError {
  public:
    enum class Case { nonFiniteNumber, invalidText, unsupportedValue };
    explicit JsonWriteError(Case kind);
    Case kind() const noexcept { return kind_; }

  private:
    Case kind_;
};

struct JsonWriter {
    // The platform style of every stored and signed record: compact, object keys sorted by
    // UTF-16 code units, "/" written as "\/", non-ASCII written as raw UTF-8, integers exact,
    // whole doubles without a fraction. Throws JsonWriteError. Any thread.
    static std::string platformStyle(const Json& value);
    // The same text appended to the end of out, for bodies streamed into one buffer. Throws
    // JsonWriteError; out then holds a partial text that the caller discards.
    static void appendPlatformStyle(std::string& out, const Json& value);

    // The recording answers' style: as platformStyle (keys sorted by UTF-16 code units at every
    // depth), but "/" written bare. Throws JsonWriteError. Any thread.
    static std::string sortedBareSlashes(const Json& value);

    // The readable style of debugging records: as platformStyle, but each array element and
    // object member on its own line, indented two spaces per depth, keys followed by " : ";
    // empty arrays and objects stay "[]" and "{}". Throws JsonWriteError. Any thread.
    static std::string sortedPretty(const Json& value);

    // The relay frames' style: compact, keys in insertion order, "/" not escaped; otherwise as
    // platformStyle. Throws JsonWriteError. Any thread.
    static std::string plain(const Json& value);
    // The same text appended to the end of out (a relay frame after its length bytes), the
    // buffer grown once for it where no text needs escaping. Throws JsonWriteError; out then
    // holds a partial text that the caller discards.
    static void appendPlain(std::vector<std::uint8_t>& out, const Json& value);
};

// Orders two UTF-8 texts by their UTF-16 code units; true when a sorts before b.
bool utf16Less(const std::string& a, const std::string& b);

}  // namespace kavri
