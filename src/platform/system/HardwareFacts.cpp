/*
 * Reads hardware and user facts from the kernel and the C library. physicalCores collects distinct
 * (package, core) pairs from each cpuN topology folder under root. Only when that yields none does
 * it parse root/proc/cpuinfo block by block. Both paths go through readSmallFile and wholeNumber,
 * so an unreadable or garbled value is skipped rather than fatal. Memory and disk sizes multiply
 * two system counts with overflow checks, and no state is kept between calls.
 */
#include "platform/system/HardwareFacts.hpp"

#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/system/WholeFile.hpp"

namespace kavri {

namespace {

using CorePair = std::pair<long long, long long>;

// /proc and /sys files are small; a bound keeps a strange fixture or mount from filling memory.
constexpr std::size_t maximumFactFileBytes = 4 * 1024 * 1024;

std::optional<std::string> readSmallFile(const std::filesystem::path& file) {
    return WholeFile::read(file, maximumFactFileBytes, WholeFile::Longer::cut);
}

// All-blank text gives the empty view. Otherwise the result spans the first to the last non-blank
// character, so "  42\n" gives "42".
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// The whole trimmed text must be one number. "0 1" stops at the space and is refused, as are
// "zero", an empty string and out-of-range values. "-1" is accepted.
std::optional<long long> wholeNumber(std::string_view text) {
    text = trimmed(text);
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

std::optional<long long> numberInFile(const std::filesystem::path& file) {
    const auto text = readSmallFile(file);
    if (!text) return std::nullopt;
    return wholeNumber(*text);
}

// Accepts "cpu" followed by one or more digits, so cpu0 and cpu12 pass while cpu and cpufreq do
// not.
bool isProcessorFolderName(const std::string& name) {
    if (name.size() <= 3 || name.compare(0, 3, "cpu") != 0) return false;
    return name.find_first_not_of("0123456789", 3) == std::string::npos;
}

std::set<CorePair> pairsFromTopology(const std::filesystem::path& root) {
    std::set<CorePair> pairs;
    std::error_code error;
    // The error_code form keeps a missing folder from throwing. The empty set that results sends
    // physicalCores to cpuinfo.
    std::filesystem::directory_iterator folder(root / "sys/devices/system/cpu", error);
    if (error) return pairs;
    for (const auto& entry : folder) {
        if (!isProcessorFolderName(entry.path().filename().string())) continue;
        const auto topology = entry.path() / "topology";
        const auto package = numberInFile(topology / "physical_package_id");
        const auto core = numberInFile(topology / "core_id");
        // The set counts hyper-threads that share a core once: cpu0 and cpu2 both at (0,0) add one
        // pair.
        if (package && core) pairs.emplace(*package, *core);
    }
    return pairs;
}

// One processor's block of /proc/cpuinfo ends at a blank line; a block without both ids adds
// nothing.
std::set<CorePair> pairsFromCpuInfo(const std::string& text) {
    std::set<CorePair> pairs;
    // Plain flags rather than optionals: GCC 12 at -O3 misreads optionals kept across a loop.
    CorePair block{0, 0};
    bool hasPackage = false;
    bool hasCore = false;
    // endBlock runs at each blank line and once more after the loop, so a final block with no
    // blank line after it still counts.
    const auto endBlock = [&] {
        if (hasPackage && hasCore) pairs.insert(block);
        hasPackage = hasCore = false;
    };
    // On a bad number take leaves into unchanged and returns false. The block's flag then drops,
    // and the block adds nothing unless the key comes again with a valid number.
    const auto take = [](std::string_view value, long long& into) {
        const auto number = wholeNumber(value);
        if (number) into = *number;
        return number.has_value();
    };
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto lineEnd = rest.find('\n');
        const auto line = rest.substr(0, lineEnd);
        // A last line without a line feed is taken whole and ends the loop.
        rest = lineEnd == std::string_view::npos ? std::string_view{} : rest.substr(lineEnd + 1);
        const auto colon = line.find(':');
        // The blank test comes before the colon test, so a line of only spaces or tabs ends the
        // block.
        if (trimmed(line).empty()) {
            endBlock();
        } else if (colon != std::string_view::npos) {
            const auto key = trimmed(line.substr(0, colon));
            const auto value = line.substr(colon + 1);
            // Keys are trimmed, so "core id\t\t: 3" matches "core id"; wholeNumber trims the value
            // " 3".
            if (key == "physical id") hasPackage = take(value, block.first);
            if (key == "core id") hasCore = take(value, block.second);
        }
    }
    endBlock();
    return pairs;
}

}  // namespace

std::uint64_t HardwareFacts::physicalMemoryBytes() noexcept {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // A non-positive answer, including sysconf's -1 for unknown, becomes 0.
    if (pages <= 0 || pageSize <= 0) return 0;
    std::uint64_t bytes = 0;
    // __builtin_mul_overflow returns true when the product does not fit in 64 bits, and that case
    // also gives 0.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages),
                               static_cast<std::uint64_t>(pageSize), &bytes)) {
        return 0;
    }
    return bytes;
}

std::int64_t HardwareFacts::physicalCores(const std::filesystem::path& root) {
    auto pairs = pairsFromTopology(root);
    // cpuinfo is read only when topology gives no pair at all, so topology wins even where cpuinfo
    // would count more.
    if (pairs.empty()) {
        if (const auto cpuInfo = readSmallFile(root / "proc/cpuinfo"))
            pairs = pairsFromCpuInfo(*cpuInfo);
    }
    return static_cast<std::int64_t>(pairs.size());
}

std::optional<bool> HardwareFacts::avx2() noexcept {
#if defined(__x86_64__)
    // Sets up the processor data that __builtin_cpu_supports reads.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return std::nullopt;
#endif
}

std::int64_t HardwareFacts::freeDiskBytes(const std::filesystem::path& folder) noexcept {
    return availableDiskBytes(folder).value_or(0);
}

std::optional<std::int64_t> HardwareFacts::availableDiskBytes(
    const std::filesystem::path& folder) noexcept {
    struct statvfs volume {};
    // An empty path is refused before statvfs is called.
    if (folder.empty() || statvfs(folder.c_str(), &volume) != 0) return std::nullopt;
    std::uint64_t bytes = 0;
    // f_bavail counts the blocks free to unprivileged users, in units of f_frsize. A product that
    // overflows 64 bits or passes 2^63 - 1 is capped rather than wrapped.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(volume.f_bavail),
                               static_cast<std::uint64_t>(volume.f_frsize), &bytes) ||
        bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(bytes);
}

std::filesystem::path HardwareFacts::homeFolder() {
    long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may answer -1 when there is no fixed limit, and 16384 bytes is used then.
    if (bufferSize <= 0) bufferSize = 16384;
    std::vector<char> buffer(static_cast<std::size_t>(bufferSize));
    struct passwd entry {};
    struct passwd* found = nullptr;
    // getpwuid_r returns 0 with found set to null when no entry exists, so both are checked. A
    // home folder that is not absolute is refused too.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return {};
    }
    return found->pw_dir;
}

}  // namespace kavri
