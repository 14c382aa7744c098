#pragma once
// Runs and settings shared by the notes tests.

#include <functional>
#include <string>

#include "rules/KavriRulesError.hpp"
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

inline OutlineRun run(std::vector<std::string> headings = {"## Summary",
                                                           "## Actions||## Next steps"},
                      const std::string& settingsText = settings) {
    return OutlineRun("kavri.meeting", "Meeting notes", "Write notes in {{language}}.\n",
                      "anthropic/claude-haiku-5.5", "You write notes.",
                      "Transcript:\n{{transcript}}", std::move(headings), 2048, settingsText);
}

// The sentence of the rules' refusal that `attempt` throws: "<invalid value>" for a refusal
// without one, "<accepted>" when nothing is thrown.
inline std::string refusalOf(const std::function<void()>& attempt) {
    try {
        attempt();
    } catch (const KavriRulesError& error) {
        return error.sentence().value_or("<invalid value>");
    }
    return "<accepted>";
}

}  // namespace kavri::notesFixtures
