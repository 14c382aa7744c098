/*
 * Converts JSON numbers to 64-bit integers only when the conversion is exact and defined, and
 * reads JSON text so that whole-number texts beyond the 64-bit ranges keep a double these
 * conversions refuse. The reader's number hook applies outOfRangeWholeNumber, which shifts the one
 * overflowing value that would otherwise land inside wholeInt64's bounds.
 */
#include "platform/json/JsonNumbers.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace kavri {

namespace {
// Both powers of two are exact doubles and serve as exclusive upper bounds, because 2^63 - 1 and
// 2^64 - 1 have no exact double.
constexpr double twoTo63 = 9223372036854775808.0;
constexpr double twoTo64 = 18446744073709551616.0;

bool isWhole(double number) {
    return std::isfinite(number) && std::trunc(number) == number;
}
// nlohmann's document builder, told apart only where a whole-number text overflowed to a double.
class WholeRangeBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
  public:
    // The false turns exceptions off, so a parse error is recorded for is_errored instead of
    // thrown.
    explicit WholeRangeBuilder(Json& root) : json_sax_dom_parser(root, false) {}
    // sax_parse is a template over the handler type, so this non-virtual member hides the base one
    // and is the one called; nlohmann calls it for fractional texts and for integer texts that
    // overflow 64 bits, told apart by having no '.', 'e' or 'E'.
    bool number_float(double value, const std::string& text) {
        const bool whole = text.find_first_of(".eE") == std::string::npos;
        return json_sax_dom_parser::number_float(whole ? outOfRangeWholeNumber(value) : value,
                                                 text);
    }
};

}  // namespace

double outOfRangeWholeNumber(double nearest) noexcept {
    // The text -9223372036854775809 rounds to the double -2^63, which wholeInt64 would take as the
    // minimum; the next double down, 2048 lower, is refused instead.
    return nearest == -twoTo63 ? std::nextafter(nearest, -std::numeric_limits<double>::infinity())
                               : nearest;
}

Json parseJsonText(std::string_view text) {
    Json root;
    WholeRangeBuilder builder(root);
    const bool read = Json::sax_parse(text.begin(), text.end(), &builder);
    // A reader that stopped early and one that recorded an error both give the discarded value,
    // never a partial tree.
    if (!read || builder.is_errored()) return Json(Json::value_t::discarded);
    return root;
}

std::optional<std::int64_t> wholeInt64(const Json& value) noexcept {
    switch (value.type()) {
        case Json::value_t::number_integer:
            return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::nullopt;
            return static_cast<std::int64_t>(number);
        }
        case Json::value_t::number_float: {
            const double number = value.get<double>();
            // -2^63 itself passes and casts to the minimum, while 2^63 fails, so the cast never
            // leaves the range.
            if (!isWhole(number) || number < -twoTo63 || number >= twoTo63) return std::nullopt;
            return static_cast<std::int64_t>(number);
        }
        default:
            return std::nullopt;
    }
}

std::optional<std::uint64_t> wholeUInt64(const Json& value) noexcept {
    switch (value.type()) {
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>();
        case Json::value_t::number_integer: {
            const auto number = value.get<std::int64_t>();
            // A negative integer has no unsigned value; -0.0 takes the float case and gives 0.
            if (number < 0) return std::nullopt;
            return static_cast<std::uint64_t>(number);
        }
        case Json::value_t::number_float: {
            const double number = value.get<double>();
            if (!isWhole(number) || number < 0 || number >= twoTo64) return std::nullopt;
            return static_cast<std::uint64_t>(number);
        }
        default:
            return std::nullopt;
    }
}

}  // namespace kavri
