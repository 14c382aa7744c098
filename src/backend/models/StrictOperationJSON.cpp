#include "backend/models/StrictOperationJSON.hpp"

#include <locale.h>
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>

#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "platform/json/JsonNumbers.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/text/Base64.hpp"
#include "platform/text/UnicodeNormalization.hpp"
#include "platform/text/Utf8.hpp"

namespace kavri {

namespace {

using ObjectEntries = Json::object_t::Container;

[[noreturn]] void refuse() {
    throw PrivateBetaOperationWireError::invalidMessage();
}

// Bytes that end the plain run of a string: the quote, the backslash, control bytes and the
// lead bytes of multi-byte sequences (which are checked one sequence at a time).
constexpr std::array<bool, 256> stringSpecials() {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    return table;
}
constexpr auto specialInString = stringSpecials();

bool isWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isAscii(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// The form under which keys of one object are compared: canonically equivalent keys are equal.
std::string comparableKey(const std::string& key) {
    return isAscii(key) ? key : unicode::nfc(key);
}

// glibc's reading of a number that from_chars finds out of range, in the C locale, so that an
// underflow gives the same (zero or subnormal) value as the C library would.
double cLibraryDouble(const std::string& token) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (cLocale == static_cast<locale_t>(nullptr)) refuse();
    return strtod_l(token.c_str(), nullptr, cLocale);
}

// The keys seen so far in one object. Small objects compare against their entries directly;
// larger ones keep a hash set so that duplicate detection stays linear.
class KeyGuard {
  public:
    static constexpr std::size_t directLimit = 8;

    // Refuses a key that is canonically equivalent to one already in entries. ASCII keys (the
    // common case) are their own canonical form and are compared without a copy.
    void admit(const ObjectEntries& entries, const std::string& key) {
        std::string normalized;
        std::string_view comparable = key;
        if (!isAscii(key)) {
            normalized = unicode::nfc(key);
            comparable = normalized;
        }
        if (!seen_ && entries.size() < directLimit) {
            for (const auto& entry : entries) {
                const bool same = isAscii(entry.first) ? entry.first == comparable
                                                       : unicode::nfc(entry.first) == comparable;
                if (same) refuse();
            }
            return;
        }
        if (!seen_) {
            seen_ = std::make_unique<std::unordered_set<std::string>>();
            for (const auto& entry : entries) seen_->insert(comparableKey(entry.first));
        }
        if (!seen_->emplace(comparable).second) refuse();
    }

  private:
    std::unique_ptr<std::unordered_set<std::string>> seen_;
};

class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text), at_(0) {}

    Json document() {
        skipWhitespace();
        if (atEnd()) refuse();
        Json root;
        const char open = text_[at_];
        if (open == '{') {
            root = Json::object();
        } else if (open == '[') {
            root = Json::array();
        } else {
            refuse();  // a top-level scalar, or anything that is no JSON value
        }
        ++at_;
        enter(root);
        parseContainers();
        skipWhitespace();
        if (!atEnd()) refuse();
        return root;
    }

  private:
    struct Frame {
        Json* container;
        bool isObject;
        KeyGuard keys;
    };

    bool atEnd() const { return at_ >= text_.size(); }
    char peek() const { return text_[at_]; }

    void skipWhitespace() {
        while (!atEnd() && isWhitespace(text_[at_])) ++at_;
    }

    void enter(Json& container) {
        if (frames_.size() >= StrictOperationJSON::maximumDepth) refuse();
        frames_.push_back(Frame{&container, container.is_object(), KeyGuard{}});
    }

    // Reads members until the outermost container closes. Each loop turn either starts an
    // element or closes containers, so the nesting never recurses on the machine stack.
    void parseContainers() {
        bool closedOrEmpty = openedEmpty();
        while (!frames_.empty()) {
            if (closedOrEmpty) {
                closedOrEmpty = afterElement();
                continue;
            }
            Frame& frame = frames_.back();
            Json* child = frame.isObject ? objectMember(frame) : arrayElement(frame);
            if (child != nullptr) {
                enter(*child);
                closedOrEmpty = openedEmpty();
                if (!closedOrEmpty) continue;
            }
            closedOrEmpty = true;
        }
    }

    // After an opening bracket: true (and the frame closed) for an empty container.
    bool openedEmpty() {
        skipWhitespace();
        if (atEnd()) refuse();
        const char close = frames_.back().isObject ? '}' : ']';
        if (peek() != close) return false;
        ++at_;
        frames_.pop_back();
        return true;
    }

    // After an element: a comma asks for the next one (false), a closing bracket ends the
    // container and the loop looks at its parent (true).
    bool afterElement() {
        if (frames_.empty()) return true;
        skipWhitespace();
        if (atEnd()) refuse();
        const char c = peek();
        if (c == ',') {
            ++at_;
            skipWhitespace();
            return false;
        }
        if (c != (frames_.back().isObject ? '}' : ']')) refuse();
        ++at_;
        frames_.pop_back();
        return true;
    }

    // Reads "key": value into the object; answers the new child container when the value opens
    // one (its contents are read next), nullptr for a scalar.
    Json* objectMember(Frame& frame) {
        if (atEnd() || peek() != '"') refuse();
        std::string key = string();
        auto& entries = static_cast<ObjectEntries&>(frame.container->get_ref<Json::object_t&>());
        frame.keys.admit(entries, key);
        skipWhitespace();
        if (atEnd() || peek() != ':') refuse();
        ++at_;
        skipWhitespace();
        entries.emplace_back(std::move(key), Json());
        return value(entries.back().second);
    }

    Json* arrayElement(Frame& frame) {
        auto& elements = frame.container->get_ref<Json::array_t&>();
        elements.emplace_back();
        return value(elements.back());
    }

    // Fills slot with a scalar, or makes it an empty container and answers it.
    Json* value(Json& slot) {
        if (atEnd()) refuse();
        switch (peek()) {
            case '{':
                ++at_;
                slot = Json::object();
                return &slot;
            case '[':
                ++at_;
                slot = Json::array();
                return &slot;
            case '"':
                slot = string();
                return nullptr;
            case 't':
                literal("true");
                slot = true;
                return nullptr;
            case 'f':
                literal("false");
                slot = false;
                return nullptr;
            case 'n':
                literal("null");
                return nullptr;
            default:
                slot = number();
                return nullptr;
        }
    }

    void literal(std::string_view word) {
        if (text_.compare(at_, word.size(), word) != 0) refuse();
        at_ += word.size();
    }

    // A string at the opening quote, escapes resolved; each multi-byte sequence must be exact.
    std::string string() {
        ++at_;
        std::string out;
        std::size_t runStart = at_;
        while (true) {
            while (at_ < text_.size() && !specialInString[static_cast<unsigned char>(text_[at_])])
                ++at_;
            if (atEnd()) refuse();
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                out.append(text_, runStart, at_ - runStart);
                ++at_;
                return out;
            }
            if (c >= 0x80) {
                if (!utf8::decodeNext(text_, at_)) refuse();
                continue;
            }
            if (c < 0x20) refuse();
            out.append(text_, runStart, at_ - runStart);
            escape(out);
            runStart = at_;
        }
    }

    void escape(std::string& out) {
        ++at_;  // the backslash
        if (atEnd()) refuse();
        const char c = text_[at_++];
        switch (c) {
            case '"':
                out += '"';
                return;
            case '\\':
                out += '\\';
                return;
            case '/':
                out += '/';
                return;
            case 'b':
                out += '\b';
                return;
            case 'f':
                out += '\f';
                return;
            case 'n':
                out += '\n';
                return;
            case 'r':
                out += '\r';
                return;
            case 't':
                out += '\t';
                return;
            case 'u':
                break;
            default:
                refuse();
        }
        char32_t unit = hexUnit();
        if (unit >= 0xDC00 && unit <= 0xDFFF) refuse();  // a low surrogate without its high one
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (text_.compare(at_, 2, "\\u") != 0) refuse();
            at_ += 2;
            const char32_t low = hexUnit();
            if (low < 0xDC00 || low > 0xDFFF) refuse();
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::append(out, unit);
    }

    char32_t hexUnit() {
        if (text_.size() - at_ < 4) refuse();
        char32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexValue(text_[at_++]);
            if (digit < 0) refuse();
            unit = (unit << 4) | static_cast<char32_t>(digit);
        }
        return unit;
    }

    // A number of the RFC 8259 grammar, typed as nlohmann's reader types it.
    Json number() {
        const std::size_t start = at_;
        const bool negative = peek() == '-';
        if (negative) ++at_;
        if (atEnd()) refuse();
        if (peek() == '0') {
            ++at_;
        } else if (isDigit(peek())) {
            digits();
        } else {
            refuse();
        }
        bool whole = true;
        if (!atEnd() && peek() == '.') {
            ++at_;
            if (atEnd() || !isDigit(peek())) refuse();
            digits();
            whole = false;
        }
        if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
            ++at_;
            if (!atEnd() && (peek() == '+' || peek() == '-')) ++at_;
            if (atEnd() || !isDigit(peek())) refuse();
            digits();
            whole = false;
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + at_;
        if (whole) {
            if (negative) {
                std::int64_t signedValue = 0;
                if (std::from_chars(first, last, signedValue).ec == std::errc())
                    return Json(signedValue);
            } else {
                std::uint64_t unsignedValue = 0;
                if (std::from_chars(first, last, unsignedValue).ec == std::errc())
                    return Json(unsignedValue);
            }
        }
        double floating = 0;
        const auto result = std::from_chars(first, last, floating);
        if (result.ec == std::errc::result_out_of_range) {
            floating = cLibraryDouble(std::string(first, last));
        } else if (result.ec != std::errc() || result.ptr != last) {
            refuse();
        }
        if (!std::isfinite(floating)) refuse();
        return Json(whole ? outOfRangeWholeNumber(floating) : floating);
    }

    void digits() {
        while (!atEnd() && isDigit(peek())) ++at_;
    }

    std::string_view text_;
    std::size_t at_;
    std::vector<Frame> frames_;
};

}  // namespace

Json StrictOperationJSON::decode(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > maximumBytes) refuse();
    try {
        return Reader(bytes).document();
    } catch (const PrivateBetaOperationWireError&) {
        throw;
    } catch (...) {
        refuse();  // only resource failures land here; the caller learns one refusal
    }
}

bool OperationJSONEquality::same(const Json& a, const Json& b) noexcept {
    try {
        return JsonWriter::platformStyle(a) == JsonWriter::platformStyle(b);
    } catch (...) {
        return false;
    }
}

std::optional<std::int64_t> operationInt(const Json* value) noexcept {
    if (value == nullptr) return std::nullopt;
    return wholeInt64(*value);
}

std::optional<std::vector<std::uint8_t>> canonicalBase64(const Json* value,
                                                         std::size_t minimumBytes,
                                                         std::size_t maximumBytes) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    auto bytes = base64Decode(text);
    if (!bytes || bytes->size() < minimumBytes || bytes->size() > maximumBytes) return std::nullopt;
    if (base64Encode(*bytes) != text) return std::nullopt;
    return bytes;
}

}  // namespace kavri
