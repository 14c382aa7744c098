#pragma once
// Decimal numbers as engine programs print them and as engines pass them on command lines.
// Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace kavri::decimal {

// The shortest fixed-notation decimal that reads back as the same double, with ".0" appended to
// a whole value ("1.1", "0.3", "2.0"). The value must be finite (a caller error otherwise).
std::string shortestText(double value);

// The number the whole text spells, read as the C library reads it in the "C" locale: an
// optional sign, decimal digits with an optional point and exponent, a hexadecimal "0x" form,
// "nan", "inf" or "infinity". None for an empty text, leading white space or anything left
// over. Values past the type's range read as infinite; the caller decides about non-finite ones.
std::optional<double> readDouble(std::string_view text);
std::optional<float> readFloat(std::string_view text);

}  // namespace kavri::decimal
