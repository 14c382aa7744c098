#pragma once
// Turning a transcript and a notes run into the questions put to a notes model: time stamps,
// transcript text, placeholder values and filling, the three kinds of question and the cutting
// of a long transcript into overlapping chunks. Pure functions; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/notes/NotesQuestion.hpp"
#include "rules/notes/NotesSettings.hpp"
#include "rules/notes/OutlineLine.hpp"
#include "rules/notes/OutlineRun.hpp"

namespace kavri {

namespace OutlineSampling {
// The sampling description every written note carries: notes engines sample as the run says.
inline constexpr std::string_view fromPrompts = "the run's settings from the notes prompts file";
}  // namespace OutlineSampling

namespace OutlinePrompt {

using Values = std::map<std::string, std::string>;

// The prompt version every written note carries.
inline constexpr std::string_view version = "kavri.outline-prompt.v13";
// Characters counted as one token when entries are measured without a tokenizer.
inline constexpr std::int64_t charactersPerToken = 4;

// "HH:MM:SS" of a time in milliseconds (negative counts as 0; hours may pass two digits).
std::string timestamp(std::int64_t milliseconds);
// "[" + time stamp of the start (0 when absent) + "] " + optional "speaker: " + the text.
std::string entry(const OutlineLine& line);
// The lines whose text is not blank, unchanged and in order.
std::vector<OutlineLine> spoken(const std::vector<OutlineLine>& lines);
// The entries of the spoken lines joined with "\n".
std::string transcript(const std::vector<OutlineLine>& lines);
// The distinct speakers in order of first appearance, joined with ", "; else `unknown`.
std::string speakers(const std::vector<OutlineLine>& lines, std::string_view unknown);
// The English name of the language code; else `unknown`.
std::string languageName(const std::optional<std::string>& language, std::string_view unknown);
// "word_" + key for every word of the language (falling back to "en"); may be empty.
Values words(const std::optional<std::string>& language, const NotesSettings& settings);
// The words plus "language", "speakers" and "transcript".
Values values(const std::vector<OutlineLine>& lines, const std::optional<std::string>& language,
              const NotesSettings& settings);
// Replaces every {{key}} whose key has a value, in one left-to-right pass; inserted values are
// never scanned again, and unknown keys stay as written.
std::string fill(std::string_view templateText, const Values& values);

NotesQuestion direct(const OutlineRun& run, const std::vector<OutlineLine>& lines,
                     const std::optional<std::string>& language, const NotesSettings& settings);
// Stage one of a long recording: one chunk, numbered from 1 of `total`.
NotesQuestion stage1(const OutlineRun& run, const NotesLongRecording& longRecording,
                     const std::vector<OutlineLine>& chunk, std::int64_t number, std::int64_t total,
                     Values values);
// Stage two: the stage-one outputs in chunk order.
NotesQuestion stage2(const OutlineRun& run, const NotesLongRecording& longRecording,
                     const std::vector<std::string>& facts, Values values);

// Cuts the spoken lines (each paired with the cost of the same index; lines past the end of
// `costs` take no part) into windows of at most `chunk` total cost, each repeating up to
// `overlap` cost of lines from the end of the one before. A line costlier than `chunk` stands
// alone. Every window starts past the previous one's start, so the cutting always ends.
std::vector<std::vector<OutlineLine>> chunks(const std::vector<OutlineLine>& lines,
                                             const std::vector<std::int64_t>& costs,
                                             std::int64_t chunk, std::int64_t overlap);

}  // namespace OutlinePrompt
}  // namespace kavri
