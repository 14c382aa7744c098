/*
 * Names the current boot from kernel files read whole within a bound: the boot UUID when its text
 * has a UUID's layout, otherwise the btime seconds from the stat file. A file WholeFile::read does
 * not answer counts as absent and sends the caller to the next source. continuousNanoseconds turns
 * CLOCK_BOOTTIME into one nanosecond count.
 */
#include "platform/system/SystemBoot.hpp"

#include <time.h>

#include <charconv>
#include <string_view>

#include "platform/system/WholeFile.hpp"

namespace kavri {

namespace {

// Both are a line or a few kilobytes; /proc/stat grows with the processor count.
constexpr std::size_t maximumBootIDBytes = 256;
constexpr std::size_t maximumStatBytes = 4 * 1024 * 1024;

std::optional<std::string> readOrNone(const std::filesystem::path& path, std::size_t bound) {
    return WholeFile::read(path, bound, WholeFile::Longer::refuse);
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Checks layout only: 36 characters, dashes at 8, 13, 18 and 23, hexadecimal digits everywhere
// else.
bool isUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHexDigit(text[i])) return false;
    }
    return true;
}

std::optional<std::string> bootSession(const std::filesystem::path& path) {
    auto text = readOrNone(path, maximumBootIDBytes);
    if (!text) return std::nullopt;
    // Only one trailing line break is removed; any other extra character makes isUUID fail.
    if (text->ends_with('\n')) text->pop_back();
    if (!isUUID(*text)) return std::nullopt;
    return "bootsession:" + *text;
}

// The seconds of the "btime" line, in plain decimal digits and above 0.
std::optional<std::string> bootTime(const std::filesystem::path& path) {
    const auto text = readOrNone(path, maximumStatBytes);
    if (!text) return std::nullopt;
    std::string_view rest(*text);
    constexpr std::string_view key = "btime ";
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end);
        // The last line may lack a line break; npos then empties rest, so the scan ends after it.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // The first line starting with exactly "btime " decides; a bad value there answers none
        // even if a later line would read.
        if (!line.starts_with(key)) continue;
        const auto digits = line.substr(key.size());
        std::uint64_t seconds = 0;
        const auto [stop, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
        // from_chars into an unsigned value refuses a sign, so "-5" fails; "12x" stops before the
        // end and fails; 0 is refused on its own.
        if (error != std::errc() || stop != digits.data() + digits.size() || seconds == 0)
            return std::nullopt;
        return "boottime:" + std::to_string(seconds) + ".0";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> SystemBoot::systemBootIdentity(
    const std::function<void()>& whenNoBootSession, const SystemBootSources& sources) {
    // whenNoBootSession runs only when the UUID source fails, before the fallback is tried.
    if (auto session = bootSession(sources.bootID)) return session;
    if (whenNoBootSession) whenNoBootSession();
    return bootTime(sources.stat);
}

std::uint64_t SystemBoot::continuousNanoseconds() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    // Seconds scaled to nanoseconds plus the fraction: 5 s and 250 ns give 5000000250.
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace kavri
