/*
 * Default bodies for the two optional operations, and the static helpers that handlings share.
 * Descriptors travel as raw bytes, so textOf and bytesOf convert byte for byte with no decoding.
 * Failure messages are cut by a grapheme count turned into a byte length, never by a raw byte
 * count.
 */
#include "channels/relay/DesktopOperationHandling.hpp"

#include "platform/text/UnicodeCounts.hpp"

namespace kavri {

void DesktopOperationHandling::nameArrivingCopy(const PrivateBetaSealedCopyName&) {}

void DesktopOperationHandling::phoneCheckIn(const PhoneCheckInState&, Completion completion) {
    completion(false);
}

std::string_view DesktopOperationHandling::textOf(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

DesktopOperationHandling::Bytes DesktopOperationHandling::bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

std::string DesktopOperationHandling::failureMessage(std::string_view text) {
    constexpr std::size_t longestMessage = 256;
    return std::string(text.substr(0, unicode::graphemePrefixBytes(text, longestMessage)));
}

std::string DesktopOperationHandling::shortForm(const std::string& requestID) {
    // substr with a count past the end returns the whole string, so an identifier shorter than
    // eight characters passes unchanged; a 32-character identifier keeps its first eight.
    return requestID.substr(0, 8);
}

}  // namespace kavri
