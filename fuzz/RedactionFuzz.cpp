// Redaction of arbitrary bytes must terminate and give valid UTF-8 of at most 500 characters
// plus "…", and must agree with the plain forms of the expressions.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logging/KavriLogRedaction.hpp"
#include "logging/PlainLogRedaction.hpp"
#include "platform/text/UnicodeCounts.hpp"
#include "platform/text/Utf8.hpp"

namespace {

void require(bool holds) {
    if (!holds) std::abort();
}

bool endsWithEllipsis(std::string_view text) {
    constexpr std::string_view ellipsis = "\u2026";
    return text.size() >= ellipsis.size() && text.substr(text.size() - ellipsis.size()) == ellipsis;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool numbered = size % 2 == 1;
    kavri::KavriLogIdNumbers ids;
    const std::string out = kavri::KavriLogRedaction::clean(text, numbered ? &ids : nullptr);

    require(kavri::utf8::isValid(out));
    const std::size_t characters = kavri::unicode::graphemeCount(out);
    require(characters <= kavri::KavriLogRedaction::maxLength + 1);
    if (characters > kavri::KavriLogRedaction::maxLength) require(endsWithEllipsis(out));
    require(out != "<text>" || text == "<text>");  // the engine never gives up on a line

    static const kavri::PlainLogRedaction plain;
    kavri::KavriLogIdNumbers plainIds;
    try {
        require(plain.clean(text, numbered ? &plainIds : nullptr) == out);
    } catch (const kavri::RegexError&) {
        // The plain forms ran out of backtracking room; there is nothing to compare with.
    }
    return 0;
}
