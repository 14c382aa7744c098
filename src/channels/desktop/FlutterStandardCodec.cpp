#include "channels/desktop/FlutterStandardCodec.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/json/JsonTreeBuilder.hpp"
#include "platform/text/Utf8.hpp"

namespace kavri {

namespace {

using Malformed = FlutterStandardCodec::Malformed;

[[noreturn]] void refuse() {
    throw Malformed();
}

enum Tag : std::uint8_t {
    nullTag = 0,
    trueTag = 1,
    falseTag = 2,
    int32Tag = 3,
    int64Tag = 4,
    largeIntegerTag = 5,
    doubleTag = 6,
    textTag = 7,
    bytesTag = 8,
    int32ListTag = 9,
    int64ListTag = 10,
    doubleListTag = 11,
    listTag = 12,
    mapTag = 13,
    float32ListTag = 14,
};

// Sizes of one byte up to this value stand for themselves; 254 and 255 announce longer forms.
constexpr std::uint8_t largestShortSize = 253;
constexpr std::uint8_t twoByteSize = 254;
constexpr std::uint8_t fourByteSize = 255;

// count little-endian bytes at bytes as an unsigned number.
std::uint64_t littleEndian(const std::uint8_t* bytes, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = count; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

std::int64_t int32At(const std::uint8_t* bytes) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(littleEndian(bytes, 4)));
}
std::int64_t int64At(const std::uint8_t* bytes) {
    return static_cast<std::int64_t>(littleEndian(bytes, 8));
}
double float64At(const std::uint8_t* bytes) {
    return std::bit_cast<double>(littleEndian(bytes, 8));
}
double float32At(const std::uint8_t* bytes) {
    return static_cast<double>(
        std::bit_cast<float>(static_cast<std::uint32_t>(littleEndian(bytes, 4))));
}

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> bytes)
        : bytes_(bytes), reserveBudget_(bytes.size()) {}

    bool atEnd() const noexcept { return position_ >= bytes_.size(); }
    std::size_t remaining() const noexcept { return bytes_.size() - position_; }

    std::uint8_t byte() {
        if (atEnd()) refuse();
        return bytes_[position_++];
    }

    // count little-endian bytes as an unsigned number.
    std::uint64_t integer(std::size_t count) { return littleEndian(take(count).data(), count); }

    std::span<const std::uint8_t> take(std::uint64_t count) {
        if (count > remaining()) refuse();
        const auto taken = bytes_.subspan(position_, static_cast<std::size_t>(count));
        position_ += static_cast<std::size_t>(count);
        return taken;
    }

    std::uint32_t size() {
        const std::uint8_t first = byte();
        if (first <= largestShortSize) return first;
        return static_cast<std::uint32_t>(integer(first == twoByteSize ? 2 : 4));
    }

    // Skips the padding that brings the position to a multiple of alignment (counted from the
    // message's first byte); padding cut off by the end of the message is refused.
    void align(std::size_t alignment) {
        const std::size_t padding = (alignment - position_ % alignment) % alignment;
        take(padding);
    }

    std::string text() {
        const auto taken = take(size());
        std::string value(reinterpret_cast<const char*>(taken.data()), taken.size());
        if (!utf8::isValid(value)) refuse();
        return value;
    }

    // How many elements to reserve for a declared count whose elements take at least
    // bytesEach bytes: never more than the remaining bytes can hold, and in all the message
    // never more than its length, so that nested counts cannot multiply the reservation.
    std::size_t reservation(std::uint64_t count, std::size_t bytesEach) {
        const std::size_t granted =
            std::min<std::uint64_t>({count, remaining() / bytesEach, reserveBudget_});
        reserveBudget_ -= granted;
        return granted;
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
    std::size_t reserveBudget_;
};

// The elements of a typed list read in place from the message, width bytes each, as an
// iterator over their values: the list's array is built from them at once, in storage
// allocated once for all of them, with no reading or growth checked element by element.
template <auto elementAt, std::size_t width>
class ListElements {
  public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = decltype(elementAt(nullptr));
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = value_type;

    explicit ListElements(const std::uint8_t* at) : at_(at) {}

    value_type operator*() const { return elementAt(at_); }
    ListElements& operator++() {
        at_ += width;
        return *this;
    }
    difference_type operator-(const ListElements& other) const {
        return (at_ - other.at_) / static_cast<difference_type>(width);
    }
    bool operator==(const ListElements&) const = default;

  private:
    const std::uint8_t* at_;
};

// A typed list: its size, the alignment, then size elements of width bytes each.
template <auto elementAt, std::size_t width>
Json typedList(Reader& reader) {
    const std::uint32_t count = reader.size();
    reader.align(width);
    const auto elements = reader.take(std::uint64_t{count} * width);
    using Elements = ListElements<elementAt, width>;
    return Json(
        Json::array_t(Elements(elements.data()), Elements(elements.data() + elements.size())));
}

// A scalar value after its tag (every tag but null at the top, lists and maps).
Json scalar(Reader& reader, std::uint8_t tag) {
    switch (tag) {
        case nullTag:
            return Json(nullptr);
        case trueTag:
            return Json(true);
        case falseTag:
            return Json(false);
        case int32Tag:
            return Json(int32At(reader.take(4).data()));
        case int64Tag:
            return Json(int64At(reader.take(8).data()));
        case largeIntegerTag:
        case textTag:
            return Json(reader.text());
        case doubleTag:
            reader.align(8);
            return Json(float64At(reader.take(8).data()));
        case bytesTag: {
            const auto taken = reader.take(reader.size());
            return Json::binary(Json::binary_t::container_type(taken.begin(), taken.end()));
        }
        case int32ListTag:
            return typedList<int32At, 4>(reader);
        case int64ListTag:
            return typedList<int64At, 8>(reader);
        case doubleListTag:
            return typedList<float64At, 8>(reader);
        case float32ListTag:
            return typedList<float32At, 4>(reader);
        default:
            refuse();
    }
}

// One value, read without recursion: lists and maps under construction wait on a stack with the
// number of their elements still to come. A null at the top reads as absent.
std::optional<Json> readValue(Reader& reader) {
    struct Pending {
        std::uint64_t remaining;
        bool isMap;
    };
    JsonTreeBuilder tree(FlutterStandardCodec::maximumDepth, true);
    std::vector<Pending> pending;
    do {
        if (!pending.empty() && pending.back().isMap) {
            const std::uint8_t keyTag = reader.byte();
            if (keyTag != textTag && keyTag != largeIntegerTag) refuse();
            tree.key(reader.text());
        }
        const std::uint8_t tag = reader.byte();
        if (tag == nullTag && pending.empty()) return std::nullopt;
        if (tag == listTag || tag == mapTag) {
            const std::uint32_t count = reader.size();
            Json container = tag == listTag ? Json::array() : Json::object();
            if (tag == listTag) {
                container.get_ref<Json::array_t&>().reserve(reader.reservation(count, 1));
            } else {
                container.get_ref<Json::object_t&>().reserve(reader.reservation(count, 3));
            }
            if (!tree.open(std::move(container))) refuse();
            if (count > 0) {
                pending.push_back(Pending{count, tag == mapTag});
                continue;
            }
            tree.close();
        } else {
            tree.place(scalar(reader, tag));
        }
        // One value is complete: count it in its container, closing the containers it fills.
        while (!pending.empty()) {
            if (--pending.back().remaining != 0) break;
            pending.pop_back();
            tree.close();
        }
    } while (!pending.empty());
    return tree.take();
}

// Writes a message in two passes over the same steps: one that only measures (and checks) it,
// then one into a buffer of exactly the measured length, so that a large message is placed
// once instead of being moved through every doubling of a growing buffer.
class Writer {
  public:
    using Bytes = FlutterStandardCodec::Bytes;

    Writer() = default;  // measuring
    explicit Writer(Bytes& out) : data_(out.data()), capacity_(out.size()) {}

    std::size_t length() const noexcept { return length_; }
    bool measuring() const noexcept { return data_ == nullptr; }

    void byte(std::uint8_t value) {
        if (std::uint8_t* at = place(1)) *at = value;
    }

    void bytes(const std::uint8_t* source, std::size_t count) {
        std::uint8_t* at = place(count);
        if (at && count > 0) std::memcpy(at, source, count);
    }

    // count little-endian bytes of value.
    void integer(std::uint64_t value, std::size_t count) {
        std::uint8_t* at = place(count);
        if (!at) return;
        for (std::size_t i = 0; i < count; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }

    // Zero bytes up to the next multiple of 8.
    void padTo8() {
        const std::size_t count = (0 - length_) & 7;
        std::uint8_t* at = place(count);
        if (at && count > 0) std::memset(at, 0, count);
    }

    void size(std::uint64_t value) {
        if (value > FlutterStandardCodec::maximumSize) refuse();
        if (value <= largestShortSize) {
            byte(static_cast<std::uint8_t>(value));
        } else if (value <= std::numeric_limits<std::uint16_t>::max()) {
            byte(twoByteSize);
            integer(value, 2);
        } else {
            byte(fourByteSize);
            integer(value, 4);
        }
    }

    // The measuring pass checks the text; the writing pass follows it over the same values.
    void text(std::string_view value) {
        if (measuring() && !utf8::isValid(value)) refuse();
        size(value.size());
        bytes(reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
    }

    // A value at the top of a message part; null for an absent one.
    void value(const Json* value) {
        if (value) {
            this->value(*value, 0);
        } else {
            byte(nullTag);
        }
    }

  private:
    void value(const Json& value, std::size_t depth) {
        switch (value.type()) {
            case Json::value_t::null:
                return byte(nullTag);
            case Json::value_t::boolean:
                return byte(value.get<bool>() ? trueTag : falseTag);
            case Json::value_t::number_integer:
                return whole(*value.get_ptr<const std::int64_t*>());
            case Json::value_t::number_unsigned: {
                const auto unsignedValue = *value.get_ptr<const std::uint64_t*>();
                if (unsignedValue > std::numeric_limits<std::int64_t>::max()) refuse();
                return whole(static_cast<std::int64_t>(unsignedValue));
            }
            case Json::value_t::number_float:
                byte(doubleTag);
                padTo8();
                return integer(std::bit_cast<std::uint64_t>(*value.get_ptr<const double*>()), 8);
            case Json::value_t::string:
                byte(textTag);
                return text(value.get_ref<const std::string&>());
            case Json::value_t::binary: {
                const auto& binary = value.get_binary();
                byte(bytesTag);
                size(binary.size());
                return bytes(binary.data(), binary.size());
            }
            case Json::value_t::array:
                return list(value, depth + 1);
            case Json::value_t::object:
                return map(value, depth + 1);
            default:
                refuse();
        }
    }

    void whole(std::int64_t value) {
        if (value >= std::numeric_limits<std::int32_t>::min() &&
            value <= std::numeric_limits<std::int32_t>::max()) {
            byte(int32Tag);
            integer(static_cast<std::uint64_t>(value), 4);
        } else {
            byte(int64Tag);
            integer(static_cast<std::uint64_t>(value), 8);
        }
    }

    void list(const Json& list, std::size_t depth) {
        if (depth > FlutterStandardCodec::maximumDepth) refuse();
        byte(listTag);
        size(list.size());
        for (const Json& element : list) value(element, depth);
    }

    void map(const Json& map, std::size_t depth) {
        if (depth > FlutterStandardCodec::maximumDepth) refuse();
        byte(mapTag);
        size(map.size());
        for (const auto& [key, element] : map.items()) {
            byte(textTag);
            text(key);
            value(element, depth);
        }
    }

    // Where the next count bytes go; null while measuring. The values cannot change between
    // the passes; the bound only guards the buffer.
    std::uint8_t* place(std::size_t count) {
        if (!data_) {
            length_ += count;
            return nullptr;
        }
        if (count > capacity_ - length_) refuse();
        std::uint8_t* at = data_ + length_;
        length_ += count;
        return at;
    }

    std::uint8_t* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t length_ = 0;
};

// The message that steps writes: measured first, then written into a buffer of that length.
template <typename Steps>
FlutterStandardCodec::Bytes written(const Steps& steps) {
    Writer measure;
    steps(measure);
    FlutterStandardCodec::Bytes out(measure.length());
    Writer writer(out);
    steps(writer);
    return out;
}

}  // namespace

FlutterStandardCodec::Malformed::Malformed()
    : KavriError("Malformed", "CompanionDesktopChannels.FlutterStandardCodec.Malformed", 1,
                 "Malformed") {}

FlutterStandardCodec::MethodCall FlutterStandardCodec::decodeMethodCall(
    std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    std::optional<Json> method = readValue(reader);
    if (!method || !method->is_string()) refuse();
    MethodCall call{std::move(method->get_ref<std::string&>()), readValue(reader)};
    if (!reader.atEnd()) refuse();
    return call;
}

namespace {

FlutterStandardCodec::Bytes methodCall(std::string_view method, const Json* arguments) {
    return written([&](Writer& writer) {
        writer.byte(textTag);
        writer.text(method);
        writer.value(arguments);
    });
}

FlutterStandardCodec::Bytes success(const Json* result) {
    return written([&](Writer& writer) {
        writer.byte(0);
        writer.value(result);
    });
}

}  // namespace

FlutterStandardCodec::Bytes FlutterStandardCodec::encodeMethodCall(
    std::string_view method, const std::optional<Json>& arguments) {
    return methodCall(method, arguments ? &*arguments : nullptr);
}

FlutterStandardCodec::Bytes FlutterStandardCodec::encodeMethodCall(std::string_view method,
                                                                   const Json& arguments) {
    return methodCall(method, &arguments);
}

FlutterStandardCodec::Bytes FlutterStandardCodec::encodeSuccess(const std::optional<Json>& result) {
    return success(result ? &*result : nullptr);
}

FlutterStandardCodec::Bytes FlutterStandardCodec::encodeSuccess(const Json& result) {
    return success(&result);
}

FlutterStandardCodec::Bytes FlutterStandardCodec::encodeError(
    std::string_view code, const std::optional<std::string>& message,
    const std::optional<Json>& details) {
    return written([&](Writer& writer) {
        writer.byte(1);
        writer.byte(textTag);
        writer.text(code);
        if (message) {
            writer.byte(textTag);
            writer.text(*message);
        } else {
            writer.byte(nullTag);
        }
        writer.value(details ? &*details : nullptr);
    });
}

DesktopChannelAnswer FlutterStandardCodec::decodeEnvelope(std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    if (reader.byte() == 0) {
        std::optional<Json> result = readValue(reader);
        if (!reader.atEnd()) refuse();
        return DesktopChannelAnswer::result(std::move(result));
    }
    std::optional<Json> code = readValue(reader);
    if (!code || !code->is_string()) refuse();
    std::optional<Json> message = readValue(reader);
    if (message && !message->is_string()) refuse();
    std::optional<Json> details = readValue(reader);
    return DesktopChannelAnswer::failure(DesktopChannelError(
        std::move(code->get_ref<std::string&>()),
        message ? std::optional<std::string>(std::move(message->get_ref<std::string&>()))
                : std::nullopt,
        std::move(details)));
}

}  // namespace kavri
