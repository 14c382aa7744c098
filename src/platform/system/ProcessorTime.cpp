#include "platform/system/ProcessorTime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string>

#include "platform/system/WholeFile.hpp"

namespace kavri {

namespace {

// root/stat grows with the processor count; a process's stat line is well under a kilobyte.
constexpr std::size_t maximumStatBytes = 4 * 1024 * 1024;
constexpr std::size_t maximumProcessStatBytes = 64 * 1024;

// The counts of the "cpu" line in the order the kernel writes them.
enum CpuField { user, nice, system, idle, iowait, irq, softirq, steal, cpuFieldCount };

// Fields of a process's stat line after the program name, counted from 0 at the state (the
// third field): utime is the 14th field of the line, so the 11th after the name.
constexpr std::size_t utimeField = 11;
constexpr std::size_t processFieldCount = utimeField + 4;

std::optional<std::uint64_t> count(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// The next piece of text up to one of separators, skipping leading separators when asked;
// text keeps what follows.
std::string_view nextPiece(std::string_view& text, std::string_view separators, bool skipRuns) {
    if (skipRuns) {
        const auto start = text.find_first_not_of(separators);
        text.remove_prefix(start == std::string_view::npos ? text.size() : start);
    }
    const auto end = text.find_first_of(separators);
    const std::string_view piece = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return piece;
}

// The aggregate line: "cpu" then blanks then the counts, at the start of a line.
std::optional<std::string_view> cpuLine(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        const std::string_view line =
            text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (line.size() > 4 && line.substr(0, 4) == "cpu ") return line.substr(4);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ProcessorTime::Computer> ProcessorTime::computer(const std::filesystem::path& root) {
    const auto text = WholeFile::read(root / "stat", maximumStatBytes, WholeFile::Longer::refuse);
    return text ? computerIn(*text) : std::nullopt;
}

std::optional<ProcessorTime::Computer> ProcessorTime::computerIn(std::string_view statText) {
    auto line = cpuLine(statText);
    if (!line) return std::nullopt;
    std::array<std::uint64_t, cpuFieldCount> counts{};
    for (auto& value : counts) {
        const auto read = count(nextPiece(*line, " \t", true));
        if (!read) return std::nullopt;
        value = *read;
    }
    const std::uint64_t busy = counts[user] + counts[nice] + counts[system] + counts[irq] +
                               counts[softirq] + counts[steal];
    return Computer{.busy = busy, .total = busy + counts[idle] + counts[iowait]};
}

std::optional<ProcessorTime::Process> ProcessorTime::process(const std::filesystem::path& root,
                                                             std::string_view name) {
    const auto text = WholeFile::read(root / std::string(name) / "stat", maximumProcessStatBytes,
                                      WholeFile::Longer::refuse);
    return text ? processIn(*text) : std::nullopt;
}

std::optional<ProcessorTime::Process> ProcessorTime::processIn(std::string_view statText) {
    const auto nameEnd = statText.rfind(')');
    if (nameEnd == std::string_view::npos || statText.substr(nameEnd + 1, 1) != " ") {
        return std::nullopt;
    }
    std::string_view fields = statText.substr(nameEnd + 2);
    std::array<std::uint64_t, 4> times{};
    for (std::size_t field = 0; field < processFieldCount; ++field) {
        const std::string_view piece = nextPiece(fields, " \n", false);
        if (field < utimeField) {
            if (piece.empty()) return std::nullopt;
            continue;
        }
        const auto read = count(piece);
        if (!read) return std::nullopt;
        times[field - utimeField] = *read;
    }
    return Process{
        .user = times[0], .system = times[1], .childrenUser = times[2], .childrenSystem = times[3]};
}

bool ProcessorTime::processGone(const std::filesystem::path& root, std::string_view name) noexcept {
    try {
        struct stat info {};
        if (::lstat((root / std::string(name)).c_str(), &info) == 0) return false;
        return errno == ENOENT || errno == ESRCH;
    } catch (...) {
        return false;
    }
}

long ProcessorTime::ticksPerSecond() noexcept {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks > 0 ? ticks : 0;
}

long ProcessorTime::onlineProcessors() noexcept {
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    return processors > 0 ? processors : 0;
}

}  // namespace kavri
