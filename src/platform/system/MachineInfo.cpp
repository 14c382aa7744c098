#include "platform/system/MachineInfo.hpp"

#include <unistd.h>

#include <sstream>
#include <string_view>

#include "platform/system/WholeFile.hpp"

namespace kavri {

namespace {

// The value of a shell-style assignment: double quotes resolve \" \\ \$ \` escapes, single quotes
// are literal, a bare value ends at a blank. None for an unterminated quote.
std::optional<std::string> unquoted(std::string_view raw) {
    std::string value;
    std::size_t i = 0;
    while (i < raw.size()) {
        const char c = raw[i];
        if (c == '"') {
            ++i;
            while (i < raw.size() && raw[i] != '"') {
                if (raw[i] == '\\' && i + 1 < raw.size() &&
                    std::string_view("\"\\$`").find(raw[i + 1]) != std::string_view::npos) {
                    ++i;
                }
                value += raw[i++];
            }
            if (i >= raw.size()) return std::nullopt;
            ++i;
        } else if (c == '\'') {
            const std::size_t close = raw.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            value.append(raw.substr(i + 1, close - i - 1));
            i = close + 1;
        } else if (c == ' ' || c == '\t') {
            break;
        } else {
            if (c == '\\' && i + 1 < raw.size()) ++i;
            value += raw[i++];
        }
    }
    return value;
}

}  // namespace

std::optional<std::string> MachineInfo::prettyHostName(const std::string& path) {
    // A machine-info file is a few lines; a bound keeps a strange file from filling memory.
    const auto text = WholeFile::read(path, 64 * 1024, WholeFile::Longer::cut);
    if (!text) return std::nullopt;
    std::istringstream file(*text);
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    std::string line;
    std::optional<std::string> found;
    while (std::getline(file, line)) {
        std::string_view text(line);
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        if (text.starts_with(key)) found = unquoted(text.substr(key.size()));
    }
    return found;
}

std::optional<std::string> MachineInfo::hostName() {
    char buffer[256] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
    return std::string(buffer);
}

std::optional<std::string> MachineInfo::machineIdentifier(
    const std::vector<std::filesystem::path>& sources) {
    // The file is 33 bytes on every system that follows machine-id(5); the bound only keeps a
    // strange file from filling memory.
    constexpr std::size_t maximumBytes = 4096;
    for (const auto& source : sources) {
        auto text = WholeFile::read(source, maximumBytes, WholeFile::Longer::refuse);
        if (!text) continue;
        if (text->ends_with('\n')) text->pop_back();
        if (!text->empty()) return text;
    }
    return std::nullopt;
}

}  // namespace kavri
