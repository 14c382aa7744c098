/*
 * Parses an address into scheme, user part, host and port by plain scans, refusing at the first
 * broken rule instead of repairing anything. parse first checks every byte of the whole text, then
 * cuts off the scheme, the "//" and the authority. Inside the authority it takes the user part,
 * the host and the port in turn, each checked by a character-class helper. Percent escapes are
 * checked for form but kept undecoded, so isSecurePage compares hosts exactly as written.
 */
#include "channels/desktop/DesktopWebAddress.hpp"

#include <algorithm>

namespace kavri {
namespace {

constexpr std::string_view subDelimiters = "!$&'()*+,;=";
constexpr std::string_view unreservedMarks = "-._~";

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isUnreservedOrSub(char c) {
    return isAlpha(c) || isDigit(c) || unreservedMarks.find(c) != std::string_view::npos ||
           subDelimiters.find(c) != std::string_view::npos;
}

// Characters a part may hold besides percent escapes: extra names what the kind adds.
bool holdsOnly(std::string_view part, std::string_view extra) {
    for (std::size_t i = 0; i < part.size(); ++i) {
        char c = part[i];
        if (c == '%') {
            // An escape needs two hex digits after the "%". For "a%4" the "%" sits at index 1, and
            // 1 + 2 is not below the size 3, so the part is refused.
            if (i + 2 >= part.size() || !isHex(part[i + 1]) || !isHex(part[i + 2])) return false;
            i += 2;
        } else if (!isUnreservedOrSub(c) && extra.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool isPlainText(std::string_view text) {
    return std::ranges::all_of(text, [](char c) {
        auto byte = static_cast<unsigned char>(c);
        // Bytes up to 0x20 (space and controls), 0x7F and above (DEL and every non-ASCII byte) and
        // the backslash all make the text no address.
        return byte > 0x20 && byte < 0x7F && c != '\\';
    });
}

bool isScheme(std::string_view scheme) {
    return !scheme.empty() && isAlpha(scheme.front()) && std::ranges::all_of(scheme, [](char c) {
        return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
    });
}

bool isIPv6Literal(std::string_view inner) {
    return !inner.empty() &&
           std::ranges::all_of(inner, [](char c) { return isHex(c) || c == ':' || c == '.'; }) &&
           inner.find(':') != std::string_view::npos;
}

}  // namespace

std::optional<DesktopWebAddress> DesktopWebAddress::parse(std::string_view text) {
    if (!isPlainText(text)) return std::nullopt;
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    DesktopWebAddress address;
    address.scheme = std::string(text.substr(0, colon));
    if (!isScheme(address.scheme)) return std::nullopt;
    auto rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    // When none of "/", "?" or "#" follows, find_first_of gives npos and substr keeps the rest
    // whole.
    auto authority = rest.substr(0, rest.find_first_of("/?#"));

    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        auto user = authority.substr(0, at);
        if (!holdsOnly(user, ":")) return std::nullopt;
        address.userInfo = std::string(user);
        authority.remove_prefix(at + 1);
    }
    std::string_view hostPart = authority;
    std::optional<std::string_view> port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        // close - 1 is the literal's length: for "[::1]:80", close is 4 and the literal is "::1".
        // Without a "]" the address is refused.
        if (close == std::string_view::npos || !isIPv6Literal(authority.substr(1, close - 1)))
            return std::nullopt;
        hostPart = authority.substr(0, close + 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else {
        auto portColon = authority.find(':');
        if (portColon != std::string_view::npos) {
            hostPart = authority.substr(0, portColon);
            port = authority.substr(portColon + 1);
        }
        // Only names reach this check; a bracketed host has passed isIPv6Literal instead. A name
        // must be non-empty, so "user@/" is refused.
        if (hostPart.empty() || !holdsOnly(hostPart, "")) return std::nullopt;
    }
    if (port) {
        // An empty port passes, as in "host:/", and is kept as the empty text.
        if (!std::ranges::all_of(*port, isDigit)) return std::nullopt;
        address.port = std::string(*port);
    }
    address.host = std::string(hostPart);
    return address;
}

bool DesktopWebAddress::isSecurePage(std::string_view text, std::string_view host) {
    auto address = parse(text);
    return address && address->scheme == "https" && address->host == host;
}

}  // namespace kavri
