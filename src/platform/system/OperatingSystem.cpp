/*
 * Gathers system facts for OperatingSystem: uname(2) gives the platform and kernel text,
 * /etc/os-release gives the distribution name, /proc/self/exe gives the executable and a firmware
 * file gives the model. Files are read through WholeFile::read with a byte bound in cut mode, so
 * an oversized file gives up its first bytes instead of nothing. Text taken from files goes
 * through printable() before it is returned.
 */
#include "platform/system/OperatingSystem.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <iterator>
#include <string_view>

#include "platform/system/WholeFile.hpp"

namespace kavri {

namespace {

std::optional<std::string> firstBytesOf(const std::filesystem::path& source, std::size_t limit) {
    return WholeFile::read(source, limit, WholeFile::Longer::cut);
}

// Keeps printable text: control characters go, surrounding blanks are trimmed.
std::string printable(std::string_view text) {
    std::string kept;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up are kept, so UTF-8 names survive; tabs and line breaks are dropped
        // with the other control bytes.
        if (byte >= 0x20 && byte != 0x7F) kept += c;
    }
    // Only spaces need trimming, since other blanks have already been dropped: "  ThinkPad X1\n"
    // becomes "ThinkPad X1".
    const auto first = kept.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return kept.substr(first, kept.find_last_not_of(' ') - first + 1);
}

std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The PRETTY_NAME value of an os-release file, its quotes removed.
std::optional<std::string> distributionName() {
    const auto text = firstBytesOf("/etc/os-release", 64 * 1024);
    if (!text) return std::nullopt;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        constexpr std::string_view key = "PRETTY_NAME=";
        // A line counts only when it starts exactly with the key. The first such line whose value
        // is still printable wins.
        if (line.substr(0, key.size()) != key) continue;
        line.remove_prefix(key.size());
        // One matching pair of outer quotes is removed and escapes are left alone: "\"Debian
        // GNU/Linux 12\"" gives Debian GNU/Linux 12.
        if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') &&
            line.back() == line.front()) {
            line = line.substr(1, line.size() - 2);
        }
        const std::string name = printable(line);
        if (!name.empty()) return name;
    }
    return std::nullopt;
}

}  // namespace

std::string OperatingSystem::platform() {
    utsname names{};
    if (uname(&names) != 0) return "linux unknown";
    // The sysname "Linux" becomes "linux"; the machine field is kept as given, e.g. "x86_64".
    return lowerAscii(names.sysname) + " " + names.machine;
}

std::string OperatingSystem::versionText() {
    utsname names{};
    const std::string kernel =
        uname(&names) == 0 ? std::string(names.sysname) + " " + names.release : "Linux";
    const auto distribution = distributionName();
    // With no distribution name the result is only the kernel part, e.g. "Linux 6.1.0".
    return distribution ? *distribution + ", " + kernel : kernel;
}

std::optional<std::string> OperatingSystem::executableName() {
    std::error_code failure;
    const auto target = std::filesystem::read_symlink("/proc/self/exe", failure);
    // A failed read or a target with no file name both count as unknown.
    if (failure || target.filename().empty()) return std::nullopt;
    return target.filename().string();
}

std::optional<std::string> OperatingSystem::deviceModel(const std::filesystem::path& source) {
    const auto text = firstBytesOf(source, 256);
    if (!text) return std::nullopt;
    std::string model = printable(*text);
    if (model.empty()) return std::nullopt;
    return model;
}

}  // namespace kavri
