#include "platform/json/JsonNumbers.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace kavri {

namespace {
constexpr double twoTo63 = 9223372036854775808.0;
constexpr double twoTo64 = 18446744073709551616.0;

bool isWhole(double number) {
    return std::isfinite(number) && std::trunc(number) == number;
}
}  // namespace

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
