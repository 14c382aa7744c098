/*
 * Picks error lines out of a program's output, keeps the latest few, and on a nonzero exit writes
 * one warning that joins them. hear is fed each output line; it strips terminal colour sequences,
 * keeps the line only when it starts with one of the app's own program prefixes or holds an
 * onnxruntime error or fatal mark, and shortens it. log reads the kept lines.
 */
#include "inference/runtime/ProgramErrorLines.hpp"

#include <array>

#include "logging/KavriLog.hpp"
#include "platform/text/UnicodeCounts.hpp"

namespace kavri {
namespace {

constexpr std::array<std::string_view, 2> ownPrefixes = {"kavri-parakeet: ",
                                                         "kavri-speaker-embed: "};
constexpr std::array<std::string_view, 2> runtimeMarks = {"[E:onnxruntime", "[F:onnxruntime"};

// The length of the colour sequence (ESC "[" [0-9;]* "m") at line[index], or 0.
std::size_t colourSequenceLength(std::string_view line, std::size_t index) {
    // Only ESC "[" digits and semicolons "m" is a sequence: "\x1B[31mkavri-parakeet: x" becomes
    // "kavri-parakeet: x". An unterminated or other sequence gives 0 and is kept as text.
    if (line[index] != '\x1B' || index + 1 >= line.size() || line[index + 1] != '[') return 0;
    for (std::size_t at = index + 2; at < line.size(); ++at) {
        const char c = line[at];
        if (c == 'm') return at + 1 - index;
        if ((c < '0' || c > '9') && c != ';') return 0;
    }
    return 0;
}

std::string withoutColours(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t index = 0; index < line.size();) {
        const std::size_t length = colourSequenceLength(line, index);
        if (length == 0) {
            out += line[index++];
        } else {
            index += length;
        }
    }
    return out;
}

bool isErrorLine(std::string_view line) {
    for (const auto prefix : ownPrefixes) {
        if (line.starts_with(prefix)) return true;
    }
    for (const auto mark : runtimeMarks) {
        if (line.find(mark) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> ProgramErrorLines::errorLine(std::string_view line) {
    std::string cleaned = withoutColours(line);
    if (!isErrorLine(cleaned)) return std::nullopt;
    // Cut to the byte prefix unicode::graphemePrefixBytes allows for longest.
    cleaned.resize(unicode::graphemePrefixBytes(cleaned, longest));
    return cleaned;
}

void ProgramErrorLines::hear(std::string_view line) {
    auto found = errorLine(line);
    if (!found) return;
    lines_.push_back(std::move(*found));
    // Drops the oldest line, so at most kept lines remain.
    if (lines_.size() > kept) lines_.erase(lines_.begin());
}

void ProgramErrorLines::log(std::string_view label, const RuntimeProcessOutcome& outcome) const {
    // Status 0 logs nothing, even when crashed is set. Otherwise, for example: "whisper-cli ended
    // with code 3; its error lines: a | b".
    if (outcome.status == 0) return;
    std::string message(label);
    message += outcome.crashed ? " ended on a fault, code " : " ended with code ";
    message += std::to_string(outcome.status);
    message += "; ";
    if (lines_.empty()) {
        message += "it wrote no error line";
    } else {
        message += "its error lines: ";
        for (std::size_t index = 0; index < lines_.size(); ++index) {
            if (index > 0) message += " | ";
            message += lines_[index];
        }
    }
    KavriLog::warning("inference", message);
}

}  // namespace kavri
