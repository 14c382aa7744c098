#pragma once
// Removes personal and secret data from text before it is stored: quoted text, links, e-mail
// addresses, bearer tokens and service keys, paths, local host names, identifiers (numbered
// through a table rather than erased), long secret-looking strings, IP addresses and phone
// numbers; then cuts the text to 500 user-perceived characters.

#include <cstddef>
#include <string>
#include <string_view>

#include "logging/KavriLogIdNumbers.hpp"

namespace kavri {

struct KavriLogRedaction {
    static constexpr std::size_t maxLength = 500;

    // The cleaned text: valid UTF-8 (ill-formed input bytes become U+FFFD), at most maxLength
    // user-perceived characters followed by "…" when it was longer. With ids, identifiers are
    // replaced by their table numbers; without, they are left as they are. Never fails: should
    // the pattern engine give up on a text, the whole text is withheld as "<text>". Any thread,
    // as long as each ids table is used by one caller at a time.
    static std::string clean(std::string_view text, KavriLogIdNumbers* ids);
};

}  // namespace kavri
