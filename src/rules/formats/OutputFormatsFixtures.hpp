#pragma once
// Times, identifiers and formats shared by the output-format tests.

#include <cstdio>
#include <string>

#include "rules/formats/OutputFormatRecord.hpp"

namespace kavri::formatsFixtures {

// "2026-03-DDT10:00:00.000Z": later days are later times.
inline std::string day(int number) {
    char text[32];
    std::snprintf(text, sizeof text, "2026-03-%02dT10:00:00.000Z", number);
    return text;
}

// A person's identifier: 32 lower-case hex digits ending in the number's two digits (0 to 255).
inline std::string own(int number) {
    char text[8];
    std::snprintf(text, sizeof text, "%02x", number);
    return std::string(30, '0') + text;
}

// A person's format with one "default" prompt.
inline OutputFormatRecord person(int number, const std::string& name, const std::string& prompt,
                                 const std::string& time) {
    return OutputFormatRecord(own(number), name, {{"default", prompt}}, time);
}

}  // namespace kavri::formatsFixtures
