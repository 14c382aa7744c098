#pragma once
// A strict reading of a web address's scheme and authority, for deciding which pages the app
// may open. The address is "scheme:" then "//" and an authority ending at the first "/", "?" or
// "#"; the authority is an optional user part up to its last "@", then a host (a name or a
// bracketed IPv6 literal) and an optional ":" and decimal port. An address holding a space, a
// control character, a backslash or a byte outside ASCII, or whose parts hold characters their
// kind does not allow, is no address: browsers read such addresses in ways that differ.
// Stateless: any thread.

#include <optional>
#include <string>
#include <string_view>

namespace kavri {

struct DesktopWebAddress {
    // The host of the Google account sign-in page, the default of the app's setting.
    static constexpr std::string_view googleSignInHost = "accounts.google.com";

    std::string scheme;
    std::optional<std::string> userInfo;
    // A name as written (letter case kept), or an IPv6 literal with its brackets.
    std::string host;
    std::optional<std::string> port;

    // The address's parts; none when text is not an address as described above.
    static std::optional<DesktopWebAddress> parse(std::string_view text);

    // Whether text is an address with the scheme exactly "https" and the host exactly host
    // (whole texts, letter case included).
    static bool isSecurePage(std::string_view text, std::string_view host);
};

}  // namespace kavri
