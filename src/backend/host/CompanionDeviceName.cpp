/*
 * Checks and cleans device names by decoding UTF-8 into scalars that keep their original bytes.
 * Blanks are trimmed scalar by scalar, and length is measured in bytes. admitted trims, drops
 * forbidden scalars, cuts at the byte budget, trims again and finally runs isAdmitted, so anything
 * it returns passes isAdmitted. DesktopComputerName::choose passes the user-visible name and then
 * the host name through admitted, skipping "localhost".
 */
#include "backend/host/CompanionDeviceName.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <vector>

#include "platform/system/MachineInfo.hpp"
#include "platform/text/Utf8.hpp"

namespace kavri {

namespace {

// A blank is a tab or any Unicode space separator, such as U+0020 or the em space U+2003. A
// newline is not blank; it is forbidden instead.
bool isBlank(char32_t scalar) {
    return scalar == U'\t' || u_charType(static_cast<UChar32>(scalar)) == U_SPACE_SEPARATOR;
}

// Covers C0 controls (including tab and newline), DEL, the C1 controls, and the line and paragraph
// separators.
bool isForbidden(char32_t scalar) {
    return scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F) || scalar == 0x2028 ||
           scalar == 0x2029;
}

// bytes is a view into the decoded text, so a Scalar list is valid only while that text lives.
struct Scalar {
    char32_t value;
    std::string_view bytes;
};

// The scalars of a well-formed text; none for ill-formed UTF-8.
std::optional<std::vector<Scalar>> scalars(std::string_view text) {
    std::vector<Scalar> out;
    std::size_t index = 0;
    while (index < text.size()) {
        const std::size_t start = index;
        const auto scalar = utf8::decodeNext(text, index);
        // A single ill-formed sequence rejects the whole text.
        if (!scalar) return std::nullopt;
        out.push_back({*scalar, text.substr(start, index - start)});
    }
    return out;
}

// The scalars without blanks at either end.
std::pair<std::size_t, std::size_t> trimmedRange(const std::vector<Scalar>& list) {
    // Returns the half-open range [first, last). A text made only of blanks gives first == last.
    std::size_t first = 0, last = list.size();
    while (first < last && isBlank(list[first].value)) ++first;
    while (last > first && isBlank(list[last - 1].value)) --last;
    return {first, last};
}

bool isLocalhost(std::string_view name) {
    constexpr std::string_view localhost = "localhost";
    // Compares byte by byte, folding only the ASCII capitals in name, and the lengths must match.
    // So "LocalHost" matches, but "localhost.local" does not.
    return std::equal(name.begin(), name.end(), localhost.begin(), localhost.end(),
                      [](char a, char b) {
                          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
                      });
}

}  // namespace

bool CompanionDeviceName::isAdmitted(std::string_view name) {
    // The byte-length check comes first, so overlong input is never decoded.
    if (name.empty() || name.size() > maximumBytes) return false;
    const auto list = scalars(name);
    if (!list) return false;
    const auto [first, last] = trimmedRange(*list);
    // A blank at either end rejects the name here, whereas admitted would trim it.
    if (first != 0 || last != list->size()) return false;
    return std::none_of(list->begin(), list->end(),
                        [](const Scalar& s) { return isForbidden(s.value); });
}

std::optional<std::string> CompanionDeviceName::admitted(const std::optional<std::string>& name,
                                                         std::size_t limit) {
    if (!name) return std::nullopt;
    const auto list = scalars(*name);
    if (!list) return std::nullopt;
    // A limit above 192 is capped at 192. A limit of 0 keeps nothing, so the empty result is
    // rejected below.
    const std::size_t budget = std::min(limit, maximumBytes);
    const auto [first, last] = trimmedRange(*list);
    std::vector<Scalar> kept;
    std::size_t bytes = 0;
    for (std::size_t i = first; i < last; ++i) {
        const Scalar& scalar = (*list)[i];
        // Interior forbidden scalars are dropped rather than ending the name, so "Kit\x01chen"
        // becomes "Kitchen".
        if (isForbidden(scalar.value)) continue;
        // The loop stops at the first scalar that does not fit whole, so no scalar is ever split.
        // For example, 191 'a' plus é (2 bytes) would reach 193 bytes, so é is cut.
        if (bytes + scalar.bytes.size() > budget) break;
        bytes += scalar.bytes.size();
        kept.push_back(scalar);
    }
    // Cutting or dropping can expose a blank at the end. "long name" with limit 5 keeps "long ",
    // which is trimmed here to "long".
    const auto [keptFirst, keptLast] = trimmedRange(kept);
    std::string result;
    for (std::size_t i = keptFirst; i < keptLast; ++i) result.append(kept[i].bytes);
    // Rejects an empty result, such as the one from "   " or from control characters only.
    if (!isAdmitted(result)) return std::nullopt;
    return result;
}

std::string DesktopComputerName::current() {
    return choose(MachineInfo::prettyHostName(), MachineInfo::hostName());
}

std::string DesktopComputerName::choose(const std::optional<std::string>& userVisibleName,
                                        const std::optional<std::string>& hostName) {
    // The user-visible name is tried first, so it wins whenever it survives admission.
    for (const auto* candidate : {&userVisibleName, &hostName}) {
        const auto name =
            CompanionDeviceName::admitted(*candidate, CompanionDeviceName::maximumBytes);
        // The localhost check runs on the cleaned name, so a padded "localhost" is skipped as
        // well.
        if (name && !isLocalhost(*name)) return *name;
    }
    return fallback;
}

}  // namespace kavri
