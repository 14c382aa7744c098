#pragma once
// Cleaning a notes model's answer and deciding whether it is good enough: think blocks, code
// fences, end markers, preambles and closing commentary go; bullets citing moments at which no
// line starts go; the headings are checked against the run's. Pure functions; any thread.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rules/notes/OutlineRun.hpp"

namespace kavri::OutlinePrompt {

// Every "\r\n" and every other "\r" becomes "\n".
std::string lineBreaksAsNewlines(std::string_view text);
// Line breaks normalised, closed think blocks removed, trimmed, a final "[end of text]" dropped,
// and an answer wholly inside a code fence unfenced.
std::string stripped(std::string_view text);
// The stripped answer from its first "# " line on, without trailing blank lines and lines that
// hold a commentary word (lower-case); unchanged after stripping when no line begins with "# ".
std::string clean(std::string_view text, const std::vector<std::string>& commentary);
// The "DD:DD:DD" time stamps not touching another digit, in order.
std::vector<std::string> timestamps(std::string_view text);
// The text without the bullet items (with their indented continuation lines) that cite a time
// stamp not in `moments`.
std::string keepingKnownMoments(std::string_view text, const std::set<std::string>& moments);
// Why a cleaned answer fails: "cut", "no leading heading" or "missing heading " + the heading
// as the run gives it; none when it passes.
std::optional<std::string> failure(std::string_view text, const OutlineRun& run, bool cut);
// True when failure() gives none.
bool passes(std::string_view text, const OutlineRun& run, bool cut);

}  // namespace kavri::OutlinePrompt
