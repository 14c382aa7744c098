#include "platform/json/JsonWriter.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/text/Utf8.hpp"

namespace kavri {

namespace {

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
    return scalar < 0x10000 ? scalar : 0xD800 + ((scalar - 0x10000) >> 10);
}

class Writer {
  public:
    Writer(std::string& out, bool sortKeys, bool escapeSlash, bool pretty = false)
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
                throw JsonWriteError(JsonWriteError::Case::unsupportedValue);
        }
    }

  private:
    template <typename Integer>
    void integer(Integer number) {
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
        out_.append(buffer, result.ptr);
    }

    void floating(double number) {
        if (!std::isfinite(number)) throw JsonWriteError(JsonWriteError::Case::nonFiniteNumber);
        constexpr double exactLimit =
            9007199254740992.0;  // 2^53: every whole double below is exact
        if (number == std::trunc(number) && std::fabs(number) < exactLimit) {
            integer(static_cast<std::int64_t>(number));
            return;
        }
        char buffer[32];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
        out_.append(buffer, result.ptr);
    }

    void string(const std::string& text) {
        if (!utf8::isValid(text)) throw JsonWriteError(JsonWriteError::Case::invalidText);
        out_ += '"';
        // Runs of characters written as they are go out in one append.
        std::size_t plainFrom = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0x20 && c != '"' && c != '\\' && (c != '/' || !escapeSlash_)) continue;
            out_.append(text, plainFrom, i - plainFrom);
            plainFrom = i + 1;
            escape(c);
        }
        out_.append(text, plainFrom, std::string::npos);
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
        if (!v.empty()) newline();
        out_ += ']';
    }

    void object(const Json& v) {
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
            out_ += pretty_ ? " : " : ":";
            value(member.value());
        }
        --depth_;
        if (!members.empty()) newline();
        out_ += '}';
    }

    std::string& out_;
    bool sortKeys_;
    bool escapeSlash_;
    bool pretty_;
    std::size_t depth_ = 0;
};

}  // namespace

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
    if (same == shared) return a.size() < b.size();
    const auto ca = static_cast<unsigned char>(a[same]), cb = static_cast<unsigned char>(b[same]);
    if (ca < 0x80 && cb < 0x80) return ca < cb;
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const std::size_t si = i, sj = j;
        const auto ca = utf8::decodeNext(a, i), cb = utf8::decodeNext(b, j);
        if (!ca || !cb) return a.compare(si, std::string::npos, b, sj) < 0;  // ill-formed: bytes
        if (*ca == *cb) continue;
        const char32_t ua = firstUtf16Unit(*ca), ub = firstUtf16Unit(*cb);
        return ua != ub ? ua < ub : *ca < *cb;
    }
    return a.size() - i < b.size() - j;
}

std::string JsonWriter::platformStyle(const Json& value) {
    std::string out;
    appendPlatformStyle(out, value);
    return out;
}

void JsonWriter::appendPlatformStyle(std::string& out, const Json& value) {
    Writer(out, true, true).value(value);
}

std::string JsonWriter::sortedBareSlashes(const Json& value) {
    std::string out;
    Writer(out, true, false).value(value);
    return out;
}

std::string JsonWriter::sortedPretty(const Json& value) {
    std::string out;
    Writer(out, true, true, true).value(value);
    return out;
}

std::string JsonWriter::plain(const Json& value) {
    std::string out;
    Writer(out, false, false).value(value);
    return out;
}

}  // namespace kavri
