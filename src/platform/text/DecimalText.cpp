/*
 * Formats doubles as fixed-notation decimal text and reads whole texts as double or float. Reading
 * goes through the C library's strtod_l and strtof_l with a "C" locale made once, so the process
 * locale cannot change the decimal point.
 */
#include "platform/text/DecimalText.hpp"

#include <locale.h>
#include <stdlib.h>

#include <cctype>
#include <charconv>
#include <cmath>

namespace kavri::decimal {

namespace {

locale_t cLocale() {
    // The function-local static is created on first use and shared by every later call.
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

template <typename Number, typename Reader>
std::optional<Number> readWhole(std::string_view text, Reader reader) {
    // strtod would skip leading white space itself, so it is refused here first.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())) != 0) {
        return std::nullopt;
    }
    // The C reader needs a terminated text and must not stop early at an embedded NUL.
    const std::string terminated(text);
    if (terminated.find('\0') != std::string::npos) return std::nullopt;
    char* end = nullptr;
    const Number value = reader(terminated.c_str(), &end, cLocale());
    // A text with no number leaves end at its start, so it fails this test as well as text with
    // characters left over.
    if (end != terminated.c_str() + terminated.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string shortestText(double value) {
    char buffer[400];
    // to_chars without a precision gives the shortest digits that read back as the same value; a
    // finite double in fixed notation fits in 400 characters.
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text(buffer, written.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

std::optional<double> readDouble(std::string_view text) {
    return readWhole<double>(text, ::strtod_l);
}

std::optional<float> readFloat(std::string_view text) {
    return readWhole<float>(text, ::strtof_l);
}

}  // namespace kavri::decimal
