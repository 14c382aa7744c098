#include "rules/notes/OutlinePromptChecks.hpp"

#include <algorithm>

#include "rules/notes/NotesText.hpp"

namespace kavri::OutlinePrompt {

namespace {

using Lines = std::vector<std::string_view>;

constexpr std::string_view thinkOpen = "<think>";
constexpr std::string_view thinkClose = "</think>";
constexpr std::string_view endMarker = "[end of text]";
constexpr std::string_view fence = "```";

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isBlankLine(std::string_view line) {
    return notesText::trimSpacesAndTabs(line).empty();
}

// Removes closed think blocks, first to last, as if searching the whole text again after each
// removal: a removal may join the pieces of a new "<think>" across the gap. The kept text never
// holds a whole "<think>", so the next one is found the moment the kept text ends with it.
std::string withoutThinkBlocks(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    std::size_t next = 0;
    while (next < text.size()) {
        kept += text[next++];
        if (!kept.ends_with(thinkOpen)) continue;
        const std::size_t close = text.find(thinkClose, next);
        if (close == std::string_view::npos) break;
        kept.resize(kept.size() - thinkOpen.size());
        next = close + thinkClose.size();
    }
    kept.append(text.substr(next));
    return kept;
}

std::string unfenced(std::string text) {
    const Lines lines = notesText::split(text, "\n");
    if (lines.size() < 2 || !startsWith(lines.front(), fence) ||
        notesText::trimSpacesAndTabs(lines.back()) != fence) {
        return text;
    }
    return notesText::join(Lines(lines.begin() + 1, lines.end() - 1), "\n");
}

bool holdsCommentary(std::string_view line, const std::vector<std::string>& commentary) {
    if (commentary.empty()) return false;
    const std::string lower = notesText::lowercased(line);
    // An empty word would match every line and wipe out the notes, so it is no word at all.
    return std::any_of(commentary.begin(), commentary.end(), [&](const std::string& word) {
        return !word.empty() && lower.find(word) != std::string::npos;
    });
}

std::optional<int> headingLevel(std::string_view line) {
    const std::size_t hashes = line.find_first_not_of('#');
    if (hashes == 0 || hashes == std::string_view::npos || line[hashes] != ' ') return std::nullopt;
    return static_cast<int>(hashes);
}

bool someLineBeginsWith(const Lines& lines, std::string_view prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](std::string_view line) { return startsWith(line, prefix); });
}

bool isPresent(const Lines& lines, std::string_view heading) {
    const Lines alternatives = notesText::split(heading, "||");
    return std::any_of(alternatives.begin(), alternatives.end(), [&](std::string_view alternative) {
        return someLineBeginsWith(lines, alternative);
    });
}

// An alternative that says something of its own: not empty, not the title level, not bare hashes.
bool isTelling(std::string_view alternative) {
    if (alternative.empty()) return false;
    const auto level = headingLevel(alternative);
    if (level == 1) return false;
    if (level && isBlankLine(alternative.substr(static_cast<std::size_t>(*level) + 1)))
        return false;
    return true;
}

bool usedSomeHeading(const Lines& lines, const std::vector<std::string>& headings) {
    for (const auto& heading : headings) {
        for (const auto alternative : notesText::split(heading, "||")) {
            if (isTelling(alternative) && someLineBeginsWith(lines, alternative)) return true;
        }
    }
    return false;
}

bool holdsProse(const Lines& lines) {
    return std::any_of(lines.begin() + 1, lines.end(), [](std::string_view line) {
        const auto trimmed = notesText::trimSpacesAndTabs(line);
        return !trimmed.empty() && trimmed.front() != '#' && trimmed.front() != '-' &&
               trimmed.front() != '*';
    });
}

// Claims the first unused line of the level; false when none is left.
bool claimLineOfLevel(const Lines& lines, int level, std::vector<bool>& used) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!used[i] && headingLevel(lines[i]) == level) {
            used[i] = true;
            return true;
        }
    }
    return false;
}

bool satisfiesByStructure(const Lines& lines, std::string_view heading, std::vector<bool>& used) {
    for (const auto alternative : notesText::split(heading, "||")) {
        const auto level = headingLevel(alternative);
        if (level ? claimLineOfLevel(lines, *level, used) : holdsProse(lines)) return true;
    }
    return false;
}

std::optional<std::string> structureFailure(const Lines& lines,
                                            const std::vector<std::string>& headings) {
    std::vector<bool> used(lines.size(), false);
    for (const auto& heading : headings) {
        if (!satisfiesByStructure(lines, heading, used)) return "missing heading " + heading;
    }
    return std::nullopt;
}

class MomentFilter {
  public:
    explicit MomentFilter(const std::set<std::string>& moments) : moments_(moments) {}

    void read(std::string_view line) {
        const auto trimmed = notesText::trimSpacesAndTabs(line);
        if (startsWith(trimmed, "- ") || startsWith(trimmed, "* ")) {
            close();
            item_.push_back(line);
            open_ = true;
        } else if (open_ && !trimmed.empty() && (line.front() == ' ' || line.front() == '\t')) {
            item_.push_back(line);
        } else {
            close();
            kept_.push_back(line);
        }
    }

    std::string finish() {
        close();
        return notesText::join(kept_, "\n");
    }

  private:
    void close() {
        if (!open_) return;
        const bool known = std::all_of(item_.begin(), item_.end(), [&](std::string_view line) {
            const auto stamps = timestamps(line);
            return std::all_of(stamps.begin(), stamps.end(),
                               [&](const std::string& stamp) { return moments_.count(stamp) > 0; });
        });
        if (known) kept_.insert(kept_.end(), item_.begin(), item_.end());
        item_.clear();
        open_ = false;
    }

    const std::set<std::string>& moments_;
    Lines item_;
    Lines kept_;
    bool open_ = false;
};

bool isStampAt(std::string_view text, std::size_t at) {
    constexpr std::string_view shape = "dd:dd:dd";
    if (at + shape.size() > text.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = text[at + i];
        if (shape[i] == 'd' ? !isDigit(c) : c != ':') return false;
    }
    const bool digitBefore = at > 0 && isDigit(text[at - 1]);
    const std::size_t after = at + shape.size();
    const bool digitAfter = after < text.size() && isDigit(text[after]);
    return !digitBefore && !digitAfter;
}

}  // namespace

std::string lineBreaksAsNewlines(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            result += text[i];
            continue;
        }
        result += '\n';
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    return result;
}

std::string stripped(std::string_view text) {
    const std::string thought = withoutThinkBlocks(lineBreaksAsNewlines(text));
    std::string_view trimmed = notesText::trimWhiteSpace(thought);
    if (trimmed.size() >= endMarker.size() &&
        trimmed.substr(trimmed.size() - endMarker.size()) == endMarker) {
        trimmed = notesText::trimWhiteSpace(trimmed.substr(0, trimmed.size() - endMarker.size()));
    }
    return unfenced(std::string(trimmed));
}

std::string clean(std::string_view text, const std::vector<std::string>& commentary) {
    const std::string s = stripped(text);
    const Lines lines = notesText::split(s, "\n");
    const auto first = std::find_if(lines.begin(), lines.end(),
                                    [](std::string_view line) { return startsWith(line, "# "); });
    if (first == lines.end()) return s;
    auto last = lines.end();
    while (last != first &&
           (isBlankLine(*(last - 1)) || holdsCommentary(*(last - 1), commentary))) {
        --last;
    }
    return notesText::join(Lines(first, last), "\n");
}

std::vector<std::string> timestamps(std::string_view text) {
    std::vector<std::string> found;
    std::size_t at = 0;
    while (at < text.size()) {
        if (isStampAt(text, at)) {
            found.emplace_back(text.substr(at, 8));
            at += 8;
        } else {
            ++at;
        }
    }
    return found;
}

std::string keepingKnownMoments(std::string_view text, const std::set<std::string>& moments) {
    MomentFilter filter(moments);
    for (const auto line : notesText::split(text, "\n")) filter.read(line);
    return filter.finish();
}

std::optional<std::string> failure(std::string_view text, const OutlineRun& run, bool cut) {
    if (cut) return "cut";
    const std::string normalised = lineBreaksAsNewlines(text);
    if (!startsWith(normalised, "# ")) return "no leading heading";
    const Lines lines = notesText::split(normalised, "\n");
    const auto& headings = run.requiredHeadings();
    const auto missing =
        std::find_if(headings.begin(), headings.end(),
                     [&](const std::string& heading) { return !isPresent(lines, heading); });
    if (missing == headings.end()) return std::nullopt;
    if (usedSomeHeading(lines, headings)) return "missing heading " + *missing;
    return structureFailure(lines, headings);
}

bool passes(std::string_view text, const OutlineRun& run, bool cut) {
    return !failure(text, run, cut).has_value();
}

}  // namespace kavri::OutlinePrompt
