#include "platform/json/JsonReader.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/json/JsonTreeBuilder.hpp"

namespace kavri {

namespace {

// Keeps only the keys of a top-level object, and refuses what the tree builder refuses (a value
// at the top that is no container, a second one, nesting deeper than the maximum), so that a text
// reads as it would into a tree.
class TopLevelKeys {
  public:
    explicit TopLevelKeys(std::size_t maximumDepth) : maximumDepth_(maximumDepth) {}

    bool open(const Json& container) {
        if (depth_ >= maximumDepth_ || (depth_ == 0 && opened_)) return false;
        if (depth_ == 0) {
            opened_ = true;
            object_ = container.is_object();
        }
        ++depth_;
        return true;
    }
    void close() { --depth_; }
    void key(std::string key) {
        if (depth_ == 1) keys_.push_back(std::move(key));
    }
    bool place(const Json&) const { return depth_ > 0; }
    std::optional<std::vector<std::string>> take() {
        if (!object_) return std::nullopt;
        return std::move(keys_);
    }

  private:
    const std::size_t maximumDepth_;
    std::size_t depth_ = 0;
    bool opened_ = false;
    bool object_ = false;
    std::vector<std::string> keys_;
};

// Whether a reading hands a sink the text of every string value, or only that one stands there.
template <typename Sink>
constexpr bool takesTexts = true;
template <>
constexpr bool takesTexts<TopLevelKeys> = false;

// Feeds the library's event parser (which keeps no recursion of its own) into a sink: the tree
// builder or the top-level keys.
template <typename Sink>
class Builder {
  public:
    explicit Builder(Sink& sink) : tree_(sink) {}

    bool null() { return tree_.place(Json(nullptr)); }
    bool boolean(bool value) { return tree_.place(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return tree_.place(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return tree_.place(Json(value)); }
    bool number_float(Json::number_float_t value, const std::string&) {
        return tree_.place(Json(value));
    }
    bool string(std::string& value) { return tree_.place(Json(std::move(value))); }
    bool binary(Json::binary_t&) { return false; }

    bool start_object(std::size_t) { return tree_.open(Json::object()); }
    bool start_array(std::size_t) { return tree_.open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& key) {
        tree_.key(std::move(key));
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        numberOutOfRange_ = error.id == numberOverflow;
        return false;
    }
    bool numberOutOfRange() const noexcept { return numberOutOfRange_; }

  private:
    bool close() {
        tree_.close();
        return true;
    }

    // nlohmann's exception id for a number that overflows a double.
    static constexpr int numberOverflow = 406;

    Sink& tree_;
    bool numberOutOfRange_ = false;
};

// Reads the shape of text this system's own writers give, at the speed of a memory scan: ASCII
// strings with the two-character escapes, integers of up to 18 digits, the literals, the four
// blanks. Anything else (a Unicode escape, a byte above ASCII, a fraction or an exponent, a
// byte-order mark, a fault of any kind, the depth limit) makes it give up, and the library's
// parser reads the whole text: so a text reads exactly as that parser reads it, only sooner.
template <typename Sink>
class QuickReader {
  public:
    QuickReader(std::string_view text, Sink& sink)
        : at_(text.data()), end_(text.data() + text.size()), tree_(sink) {}

    // Whether the whole text went into the sink; false to give up.
    bool read() {
        blanks();
        if (!container()) return false;
        bool justOpened = true;
        while (!objects_.empty()) {
            blanks();
            if (at_ == end_) return false;
            if (*at_ == (objects_.back() ? '}' : ']')) {
                ++at_;
                tree_.close();
                objects_.pop_back();
                justOpened = false;
                continue;
            }
            if (!justOpened) {
                if (*at_ != ',') return false;
                ++at_;
                blanks();
            }
            if (objects_.back() && !key()) return false;
            if (!value(justOpened)) return false;
        }
        blanks();
        return at_ == end_;
    }

  private:
    void blanks() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }

    // Opens an object or an array.
    bool container() {
        if (at_ == end_ || (*at_ != '{' && *at_ != '[')) return false;
        const bool object = *at_++ == '{';
        if (!tree_.open(object ? Json::object() : Json::array())) return false;
        objects_.push_back(object);
        return true;
    }

    bool key() {
        std::string text;
        if (!string(&text)) return false;
        blanks();
        if (at_ == end_ || *at_ != ':') return false;
        ++at_;
        blanks();
        tree_.key(std::move(text));
        return true;
    }

    // Reads a value; justOpened tells whether it was a container.
    bool value(bool& justOpened) {
        justOpened = false;
        if (at_ == end_) return false;
        switch (*at_) {
            case '{':
            case '[':
                return justOpened = container();
            case '"':
                return stringValue();
            case 't':
                return literal("true") && tree_.place(Json(true));
            case 'f':
                return literal("false") && tree_.place(Json(false));
            case 'n':
                return literal("null") && tree_.place(Json(nullptr));
            default:
                return integer();
        }
    }

    // A string value, its text handed on only to a sink that takes texts.
    bool stringValue() {
        if constexpr (takesTexts<Sink>) {
            std::string text;
            return string(&text) && tree_.place(Json(std::move(text)));
        } else {
            return string(nullptr) && tree_.place(Json());
        }
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() ||
            std::string_view(at_, word.size()) != word)
            return false;
        at_ += word.size();
        return true;
    }

    // As the library reads them: unsigned without a sign, signed with one ("-0" too).
    bool integer() {
        const bool negative = *at_ == '-';
        const char* digits = negative ? at_ + 1 : at_;
        const char* after = digits;
        while (after != end_ && *after >= '0' && *after <= '9') ++after;
        const auto count = after - digits;
        if (count == 0 || count > 18 || (*digits == '0' && count > 1)) return false;
        if (after != end_ && (*after == '.' || *after == 'e' || *after == 'E')) return false;
        std::int64_t magnitude = 0;
        for (const char* digit = digits; digit != after; ++digit)
            magnitude = magnitude * 10 + (*digit - '0');
        at_ = after;
        if (negative) return tree_.place(Json(static_cast<Json::number_integer_t>(-magnitude)));
        return tree_.place(Json(static_cast<Json::number_unsigned_t>(magnitude)));
    }

    // A string at at_ into text; none: only checked.
    bool string(std::string* text) {
        if (at_ == end_ || *at_ != '"') return false;
        ++at_;
        while (true) {
            const char* run = at_;
            at_ = plainEnd(at_, end_);
            if (text != nullptr) text->append(run, at_);
            if (at_ == end_) return false;
            if (*at_ == '"') {
                ++at_;
                return true;
            }
            if (*at_ != '\\' || end_ - at_ < 2) return false;
            const char escaped = shortEscape(at_[1]);
            if (escaped == 0) return false;
            if (text != nullptr) *text += escaped;
            at_ += 2;
        }
    }

    // The character a two-character escape stands for; 0 for any other (a Unicode escape too).
    static char shortEscape(char c) {
        switch (c) {
            case '"':
            case '\\':
            case '/':
                return c;
            case 'b':
                return '\b';
            case 'f':
                return '\f';
            case 'n':
                return '\n';
            case 'r':
                return '\r';
            case 't':
                return '\t';
            default:
                return 0;
        }
    }

    // The first byte from at that ends a run of plain string characters (printable ASCII but
    // '"' and '\\'), eight bytes at a time.
    static const char* plainEnd(const char* at, const char* end) {
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t highs = 0x8080808080808080ULL;
        const auto holdsZero = [](std::uint64_t word) {
            return ((word - ones) & ~word & highs) != 0;
        };
        for (std::uint64_t word; end - at >= 8; at += 8) {
            std::memcpy(&word, at, 8);
            const bool control = ((word - ones * 0x20) & ~word & highs) != 0;
            if ((word & highs) != 0 || control || holdsZero(word ^ (ones * '"')) ||
                holdsZero(word ^ (ones * '\\')))
                break;
        }
        for (; at != end; ++at) {
            const auto c = static_cast<unsigned char>(*at);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        }
        return at;
    }

    const char* at_;
    const char* const end_;
    Sink& tree_;
    // The open containers, innermost last: whether each is an object.
    std::vector<bool> objects_;
};

// The sink's answer for text, read by the quick reader or else by the library's parser; none
// when the text is refused. makeSink makes a fresh sink for each reading.
template <typename MakeSink>
auto readInto(std::string_view text, const MakeSink& makeSink) -> decltype(makeSink().take()) {
    {
        auto sink = makeSink();
        if (QuickReader(text, sink).read()) return sink.take();
    }
    auto sink = makeSink();
    Builder builder(sink);
    bool complete = false;
    try {
        complete = Json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return complete ? sink.take() : std::nullopt;
}

}  // namespace

std::optional<Json> JsonReader::plain(std::string_view text, std::size_t maximumDepth) {
    return readInto(text, [maximumDepth] { return JsonTreeBuilder(maximumDepth, false); });
}

std::optional<std::vector<std::string>> JsonReader::topLevelKeys(std::string_view text,
                                                                 std::size_t maximumDepth) {
    return readInto(text, [maximumDepth] { return TopLevelKeys(maximumDepth); });
}

bool JsonReader::holdsNumberOutOfRange(std::string_view text) {
    JsonTreeBuilder tree(std::numeric_limits<std::size_t>::max(), false);
    Builder builder(tree);
    try {
        Json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    return builder.numberOutOfRange();
}

}  // namespace kavri
