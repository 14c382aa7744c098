#pragma once
// Runs and settings shared by the notes tests.

#include <string>

#include "rules/notes/OutlineRun.hpp"

namespace kavri::notesFixtures {

// Commentary words, fallback words, a first-attempt temperature and retry overrides.
inline const std::string settings =
    R"({"checks":{"commentary":["Hope","let me know"]},"values":{"unknownLanguage":"an unknown language",)"
    R"("unknownSpeakers":"unnamed speakers","words":{"en":{"notIdentified":"not identified",)"
    R"("speaker":"Speaker"},"de":{"speaker":"Sprecher"}}},"temperature":0.2,)"
    R"("retry":{"temperature":0.7,"top_p":0.9},"cacheTranscript":true})";

// The smallest settings the rules accept.
inline const std::string minimalSettings =
    R"({"checks":{"commentary":[]},"values":{"unknownLanguage":"?","unknownSpeakers":"?"}})";

inline OutlineRun run(std::vector<std::string> headings = {"## Summary", "## Actions||## Next steps"},
                      const std::string& settingsText = settings) {
    return OutlineRun("kavri.meeting", "Meeting notes", "Write notes in {{language}}.\n",
                      "anthropic/claude-haiku-5.5", "You write notes.",
                      "Transcript:\n{{transcript}}", std::move(headings), 2048, settingsText);
}

}  // namespace kavri::notesFixtures
