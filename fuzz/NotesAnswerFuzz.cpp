// Feeds arbitrary model answers through the answer cleaning and checks, and arbitrary templates
// through placeholder filling: no crash, no leak, whatever the bytes.

#include <cstdint>
#include <set>
#include <string>

#include "rules/notes/OutlinePrompt.hpp"
#include "rules/notes/OutlinePromptChecks.hpp"
#include "rules/notes/OutlineRun.hpp"

namespace {

// A function-local static, so the run is built once and shared by every input. Its heading list
// includes a "||" entry and a bare "## ", and its settings JSON supplies the commentary check the
// failure calls use.
const kavri::OutlineRun& run() {
    static const kavri::OutlineRun instance(
        "kavri.meeting", "Meeting", "Write notes.", "m", "System.", "{{transcript}}",
        {"# Title", "## Summary||## Overview", "## ", "Decisions", "### Actions"}, 100,
        R"({"checks":{"commentary":["hope"]},"values":{"unknownLanguage":"?","unknownSpeakers":"?"}})");
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace prompt = kavri::OutlinePrompt;
    const std::string answer(reinterpret_cast<const char*>(data), size);
    // Fixed known moments, so the timestamps an answer holds are checked against a set that some
    // inputs match and others do not.
    const std::set<std::string> moments{"00:00:00", "00:01:30", "01:02:03"};
    // The empty phrase makes clean meet an empty commentary entry alongside real ones.
    const std::vector<std::string> commentary{"hope", "", "let me know"};

    const std::string stage = prompt::keepingKnownMoments(prompt::stripped(answer), moments);
    const std::string notes =
        prompt::keepingKnownMoments(prompt::clean(answer, commentary), moments);
    (void)prompt::failure(notes, run(), false);
    (void)prompt::failure(answer, run(), false);
    (void)prompt::timestamps(answer);
    (void)prompt::fill(answer, {{"transcript", "{{transcript}}"}, {"a", stage}});
    return 0;
}
