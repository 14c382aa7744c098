/*
 * Writes a Json value as text or bytes in several styles that differ in three Writer flags:
 * whether keys are sorted by UTF-16 units (utf16Less), whether '/' is escaped, and whether the
 * layout is pretty. Writer walks the value recursively, choosing by its type, and appends through
 * Output to either a std::string or a byte vector. A non-finite number, a string or key that is
 * not valid UTF-8, or any other kind of value throws JsonWriteError at the point it is met. In the
 * append forms, whatever was written before the throw stays in the caller's buffer.
 */
#include "platform/json/JsonWriter.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "platform/text/Utf8.hpp"

namespace kavri {

namespace {

// The return after the switch covers a value outside the listed cases.
const char* caseName(JsonWriteError::Case kind) {
    switch (kind) {
        case JsonWriteError::Case::nonFiniteNumber:
            return "nonFiniteNumber";
        case JsonWriteError::Case::invalidText:
            return "invalidText";
        case JsonWriteError::Case::unsupportedValue:
            return "unsupportedValue";
    }
    return "unsupportedValue";
}

// The first UTF-16 unit of a scalar: supplementary scalars sort by their high surrogate.
char32_t firstUtf16Unit(char32_t scalar) {
    // For example, U+1F600 gives 0xD800 + (0xF600 >> 10) = 0xD83D.
    return scalar < 0x10000 ? scalar : 0xD800 + ((scalar - 0x10000) >> 10);
}

// Appends to a text or a byte buffer (a frame written in place after its length).
template <typename Buffer>
class Output {
  public:
    // Only a reference is held, so the buffer must outlive the Output.
    explicit Output(Buffer& buffer) : buffer_(buffer) {}
    Output& operator+=(char c) {
        buffer_.push_back(static_cast<typename Buffer::value_type>(c));
        return *this;
    }
    Output& operator+=(std::string_view text) {
        append(text.data(), text.size());
        return *this;
    }
    void append(const char* from, const char* to) {
        append(from, static_cast<std::size_t>(to - from));
    }
    void append(const char* text, std::size_t count) {
        // The chars are viewed as the buffer's element type (char or byte) so that one insert
        // copies the whole run.
        const auto* from = reinterpret_cast<const typename Buffer::value_type*>(text);
        buffer_.insert(buffer_.end(), from, from + count);
    }
    void append(std::size_t count, char c) {
        buffer_.insert(buffer_.end(), count, static_cast<typename Buffer::value_type>(c));
    }

  private:
    Buffer& buffer_;
};

// How many bytes from the start of text go out as they are: none of them a control character,
// '"', '\\', or (with escapeSlash) '/'. Eight bytes at a time while none of them is one.
std::size_t plainPrefix(std::string_view text, bool escapeSlash) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    // Whether a word holds a zero byte (never a false alarm when the answer is none).
    const auto holdsZero = [](std::uint64_t word) { return ((word - ones) & ~word & highs) != 0; };
    std::size_t index = 0;
    for (std::uint64_t word; index + 8 <= text.size(); index += 8) {
        std::memcpy(&word, text.data() + index, 8);
        // A byte below 0x20: below 0x20 after subtracting 0x20 with no borrow into the top bit.
        const bool control = ((word - ones * 0x20) & ~word & highs) != 0;
        // XOR with a byte repeated eight times turns each matching byte into zero, e.g. '"' ^ '"'.
        // A break here only hands the word to the byte loop below, which finds the exact position,
        // so an alarm that is too eager costs speed only.
        if (control || holdsZero(word ^ (ones * '"')) || holdsZero(word ^ (ones * '\\')) ||
            (escapeSlash && holdsZero(word ^ (ones * '/'))))
            break;
    }
    // Finishes a tail shorter than eight bytes, or finds the exact stopping byte in the word that
    // raised the alarm.
    for (; index < text.size(); ++index) {
        const auto c = static_cast<unsigned char>(text[index]);
        if (c < 0x20 || c == '"' || c == '\\' || (c == '/' && escapeSlash)) break;
    }
    return index;
}

// The length of a value's text when none of its texts needs escaping, taking each number at
// its longest, so that a buffer sized by it is rarely grown again.
std::size_t plainLength(const Json& value) {
    constexpr std::size_t longestNumber = 24;
    switch (value.type()) {
        case Json::value_t::string:
            // Counts the text and its two quotes only. A string that needs escapes writes more
            // than this, and the buffer then grows.
            return value.get_ref<const std::string&>().size() + 2;
        case Json::value_t::array: {
            // Two brackets plus a comma between each pair. [1,"ab"] gives 2 + 1 + 24 + 4 = 31.
            std::size_t length = 2 + (value.empty() ? 0 : value.size() - 1);
            for (const auto& element : value) length += plainLength(element);
            return length;
        }
        case Json::value_t::object: {
            std::size_t length = 2 + (value.empty() ? 0 : value.size() - 1);
            for (auto it = value.begin(); it != value.end(); ++it)
                length += it.key().size() + 3 + plainLength(it.value());
            return length;
        }
        case Json::value_t::null:
            return 4;
        case Json::value_t::boolean:
            // Taken at the length of "false".
            return 5;
        default:
            return longestNumber;
    }
}

template <typename Buffer>
class Writer {
  public:
    Writer(Buffer& out, bool sortKeys, bool escapeSlash, bool pretty = false)
        : out_(out), sortKeys_(sortKeys), escapeSlash_(escapeSlash), pretty_(pretty) {}

    void value(const Json& v) {
        switch (v.type()) {
            case Json::value_t::null:
                out_ += "null";
                break;
            case Json::value_t::boolean:
                out_ += v.get<bool>() ? "true" : "false";
                break;
            case Json::value_t::number_integer:
                integer(v.get<std::int64_t>());
                break;
            case Json::value_t::number_unsigned:
                integer(v.get<std::uint64_t>());
                break;
            case Json::value_t::number_float:
                floating(v.get<double>());
                break;
            case Json::value_t::string:
                string(v.get_ref<const std::string&>());
                break;
            case Json::value_t::array:
                array(v);
                break;
            case Json::value_t::object:
                object(v);
                break;
            default:
                // Any other kind, such as the library's binary or discarded values, has no JSON
                // text.
                throw JsonWriteError(JsonWriteError::Case::unsupportedValue);
        }
    }

  private:
    template <typename Integer>
    void integer(Integer number) {
        // 24 characters hold any 64-bit integer, which has at most 20 digits and a sign.
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
        out_.append(buffer, result.ptr);
    }

    void floating(double number) {
        if (!std::isfinite(number)) throw JsonWriteError(JsonWriteError::Case::nonFiniteNumber);
        constexpr double exactLimit =
            9007199254740992.0;  // 2^53: every whole double below is exact
        // Whole doubles below 2^53 in magnitude are written as integers: 1e3 becomes "1000" and
        // -0.0 becomes "0". Other doubles take to_chars' shortest round-trip form, e.g. "2.5".
        if (number == std::trunc(number) && std::fabs(number) < exactLimit) {
            integer(static_cast<std::int64_t>(number));
            return;
        }
        char buffer[32];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
        out_.append(buffer, result.ptr);
    }

    void string(const std::string& text) {
        // Checked before the opening quote is written, and keys come through here too, so an
        // invalid key throws as well.
        if (!utf8::isValid(text)) throw JsonWriteError(JsonWriteError::Case::invalidText);
        out_ += '"';
        // Runs of characters written as they are go out in one append.
        std::string_view rest = text;
        while (true) {
            // Each pass writes the longest plain run, then escapes the one byte that stopped it.
            // For a"b that is "a", then \", then "b". Bytes of 0x80 and above never stop a run, so
            // multi-byte characters pass through unchanged.
            const std::size_t run = plainPrefix(rest, escapeSlash_);
            out_.append(rest.data(), run);
            if (run == rest.size()) break;
            escape(static_cast<unsigned char>(rest[run]));
            rest.remove_prefix(run + 1);
        }
        out_ += '"';
    }

    void escape(unsigned char c) {
        switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '/':
                out_ += "\\/";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\r':
                out_ += "\\r";
                break;
            case '\t':
                out_ += "\\t";
                break;
            default: {
                static constexpr char hex[] = "0123456789abcdef";
                out_ += "\\u00";
                out_ += hex[c >> 4];
                out_ += hex[c & 0xF];
            }
        }
    }

    // Pretty output puts each element on its own line, indented two spaces per depth.
    void newline() {
        if (!pretty_) return;
        out_ += '\n';
        // Two spaces for each open container.
        out_.append(2 * depth_, ' ');
    }

    void array(const Json& v) {
        out_ += '[';
        ++depth_;
        bool first = true;
        for (const auto& element : v) {
            if (!first) out_ += ',';
            first = false;
            newline();
            value(element);
        }
        --depth_;
        // An empty array stays "[]" even when pretty. Otherwise the closing bracket goes on its
        // own line at the outer depth.
        if (!v.empty()) newline();
        out_ += ']';
    }

    void object(const Json& v) {
        // Only iterators are sorted, so the value is left untouched. Without sortKeys the object's
        // own member order is written.
        std::vector<Json::const_iterator> members;
        members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) members.push_back(it);
        if (sortKeys_) {
            std::sort(members.begin(), members.end(),
                      [](const auto& a, const auto& b) { return utf16Less(a.key(), b.key()); });
        }
        out_ += '{';
        ++depth_;
        bool first = true;
        for (const auto& member : members) {
            if (!first) out_ += ',';
            first = false;
            newline();
            string(member.key());
            // Pretty output puts a space on each side of the colon.
            out_ += pretty_ ? " : " : ":";
            value(member.value());
        }
        --depth_;
        if (!members.empty()) newline();
        out_ += '}';
    }

    Output<Buffer> out_;
    bool sortKeys_;
    bool escapeSlash_;
    bool pretty_;
    std::size_t depth_ = 0;
};

}  // namespace

// The case goes into the error both as an integer code and as its name.
JsonWriteError::JsonWriteError(Case kind)
    : KavriError("JsonWriteError", "KavriPlatform.JsonWriteError", static_cast<int>(kind),
                 caseName(kind)),
      kind_(kind) {}

bool utf16Less(const std::string& a, const std::string& b) {
    // UTF-8 bytes sort as their scalars, and ASCII scalars as their UTF-16 units: a first
    // difference between two ASCII bytes (or a shared prefix) decides without decoding.
    const std::size_t shared = std::min(a.size(), b.size());
    std::size_t same = 0;
    while (same < shared && a[same] == b[same]) ++same;
    // One string is a prefix of the other, so the shorter comes first: "ab" before "abc".
    if (same == shared) return a.size() < b.size();
    const auto ca = static_cast<unsigned char>(a[same]), cb = static_cast<unsigned char>(b[same]);
    // For example, U+FF61 sorts before U+1F600 by bytes or scalars, but after it here, because
    // 0xFF61 is greater than the high surrogate 0xD83D.
    if (ca < 0x80 && cb < 0x80) return ca < cb;
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const std::size_t si = i, sj = j;
        const auto ca = utf8::decodeNext(a, i), cb = utf8::decodeNext(b, j);
        // From ill-formed UTF-8 on, the rest of each string compares as raw bytes, from where each
        // decode started.
        if (!ca || !cb) return a.compare(si, std::string::npos, b, sj) < 0;  // ill-formed: bytes
        if (*ca == *cb) continue;
        const char32_t ua = firstUtf16Unit(*ca), ub = firstUtf16Unit(*cb);
        // Two scalars with the same high surrogate compare by scalar, which follows the order of
        // their low surrogates.
        return ua != ub ? ua < ub : *ca < *cb;
    }
    // When one string runs out, the one with fewer bytes left comes first.
    return a.size() - i < b.size() - j;
}

// Keys sorted, '/' escaped, compact.
std::string JsonWriter::platformStyle(const Json& value) {
    std::string out;
    appendPlatformStyle(out, value);
    return out;
}

void JsonWriter::appendPlatformStyle(std::string& out, const Json& value) {
    Writer<std::string>(out, true, true).value(value);
}

// Keys sorted, '/' left bare.
std::string JsonWriter::sortedBareSlashes(const Json& value) {
    std::string out;
    Writer<std::string>(out, true, false).value(value);
    return out;
}

// Keys sorted, '/' escaped, with pretty layout.
std::string JsonWriter::sortedPretty(const Json& value) {
    std::string out;
    Writer<std::string>(out, true, true, true).value(value);
    return out;
}

// Members in the object's own order, '/' left bare, compact.
std::string JsonWriter::plain(const Json& value) {
    std::string out;
    Writer<std::string>(out, false, false).value(value);
    return out;
}

void JsonWriter::appendPlain(std::vector<std::uint8_t>& out, const Json& value) {
    // Reserving by the plain length usually means one allocation. The output goes after any bytes
    // already in out.
    out.reserve(out.size() + plainLength(value));
    Writer<std::vector<std::uint8_t>>(out, false, false).value(value);
}

}  // namespace kavri
