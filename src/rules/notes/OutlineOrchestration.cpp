/*
 * Writes notes in two steps. It first measures the token count of each spoken line's entry. It
 * then takes the staged path when the settings hold a long-recording plan and the total count is
 * above the plan's threshold, capped by `limitTokens`; otherwise it takes the direct path. The
 * staged path asks one stage-one question per chunk and gathers the answers as facts for one
 * stage-two question. The final question of either path goes through askAndCheck, which makes up
 * to two attempts. Each attempt's answer is made well-formed, cleaned, filtered to known
 * timestamps and checked. A Work value carries the run, the settings, the asker and the known
 * timestamps through all of it.
 */
#include "rules/notes/OutlineOrchestration.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "rules/KavriRulesError.hpp"
#include "rules/notes/NotesSettings.hpp"
#include "rules/notes/NotesText.hpp"
#include "rules/notes/OutlinePrompt.hpp"
#include "rules/notes/OutlinePromptChecks.hpp"

namespace kavri::OutlineOrchestration {

namespace {

// What one generate call works with; nothing outlives the call.
struct Work {
    const OutlineRun& run;
    const NotesSettings& settings;
    OutlineAsking& asker;
    // The "hh:mm:ss" start of every spoken line, with a missing start counted as 00:00:00.
    // keepingKnownMoments uses it to drop answer lines that cite any other time.
    std::set<std::string> moments;
};

std::int64_t smaller(std::int64_t budget, std::optional<std::int64_t> limit) {
    // With no limit the budget stands. A limit of -1 against a budget of 10 gives -1, and a
    // negative budget puts one line in each chunk.
    return limit ? std::min(budget, *limit) : budget;
}

std::set<std::string> knownMoments(const std::vector<OutlineLine>& spoken) {
    std::set<std::string> moments;
    for (const auto& line : spoken)
        moments.insert(OutlinePrompt::timestamp(line.startMs.value_or(0)));
    return moments;
}

// The counts must match the entries one for one: a missing count would silently leave its line
// out of every chunk, and a negative one would bend the chunk budgets.
std::vector<std::int64_t> measured(const std::vector<OutlineLine>& spoken, const Measure& measure) {
    std::vector<std::string> entries;
    for (const auto& line : spoken) entries.push_back(OutlinePrompt::entry(line) + "\n");
    auto counts = measure(entries);
    const bool sound = counts.size() == entries.size() &&
                       std::none_of(counts.begin(), counts.end(), [](auto c) { return c < 0; });
    if (!sound) throw KavriRulesError::invalidValue();
    return counts;
}

std::int64_t total(const std::vector<std::int64_t>& counts) {
    std::int64_t sum = 0;
    for (const auto count : counts) {
        // The sum saturates, so a total that overflows still counts as above any threshold and
        // does not wrap to a small value.
        if (__builtin_add_overflow(sum, count, &sum)) return INT64_MAX;
    }
    return sum;
}

// A model's bytes may not be UTF-8; the notes are stored as JSON text, which must be.
NotesAnswer asked(Work& work, const NotesQuestion& question, int attempt) {
    NotesAnswer answer = work.asker.ask(question, work.settings.request(attempt));
    answer.text = notesText::wellFormed(std::move(answer.text));
    return answer;
}

GeneratedOutline askAndCheck(Work& work, const NotesQuestion& question) {
    std::vector<std::string> failures;
    // The attempt number selects the request parameters; in the tests attempt 2 carries the retry
    // temperature.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const NotesAnswer answer = asked(work, question, attempt);
        std::string notes = OutlinePrompt::keepingKnownMoments(
            OutlinePrompt::clean(answer.text, work.settings.commentary()), work.moments);
        const auto reason = OutlinePrompt::failure(notes, work.run, answer.cut);
        // A passing answer is returned unflagged, together with the reasons earlier attempts
        // failed, if any.
        if (!reason) return GeneratedOutline{std::move(notes), false, std::nullopt, failures};
        failures.push_back(*reason);
        // A second answer that still fails but is not empty after cleaning is kept and flagged. An
        // empty first answer just leads to the second attempt.
        if (attempt == 2 && !notes.empty()) {
            return GeneratedOutline{std::move(notes), true, std::nullopt, failures};
        }
    }
    throw KavriRulesError::refused("the notes model's answer held no notes, twice");
}

GeneratedOutline direct(Work& work, const std::vector<OutlineLine>& spoken,
                        const std::optional<std::string>& language, const Progress& progress) {
    // The direct path reports progress as one step, before and after the question; a retry adds no
    // step.
    progress(0, 1);
    const auto question = OutlinePrompt::direct(work.run, spoken, language, work.settings);
    auto notes = askAndCheck(work, question);
    progress(1, 1);
    return notes;
}

GeneratedOutline staged(Work& work, const NotesLongRecording& plan,
                        const std::vector<OutlineLine>& spoken,
                        const std::vector<std::int64_t>& counts,
                        const std::optional<std::string>& language,
                        std::optional<std::int64_t> limitTokens, const Progress& progress) {
    const auto values = OutlinePrompt::values(spoken, language, work.settings);
    const auto windows = OutlinePrompt::chunks(
        spoken, counts, smaller(plan.chunkTokens(), limitTokens), plan.overlapTokens());
    const auto n = static_cast<std::int64_t>(windows.size());
    // There are n chunk steps plus one for stage two, so progress counts up from 0 of n+1.
    progress(0, n + 1);
    std::vector<std::string> facts;
    for (std::int64_t i = 1; i <= n; ++i) {
        const auto question = OutlinePrompt::stage1(
            work.run, plan, windows[static_cast<std::size_t>(i - 1)], i, n, values);
        // Stage-one answers are asked once with attempt-1 parameters and are never checked. Any
        // error the asker throws passes on at once, and the progress already reported stays as it
        // is.
        const NotesAnswer answer = asked(work, question, 1);
        facts.push_back(
            OutlinePrompt::keepingKnownMoments(OutlinePrompt::stripped(answer.text), work.moments));
        progress(i, n + 1);
    }
    auto notes = askAndCheck(work, OutlinePrompt::stage2(work.run, plan, facts, values));
    progress(n + 1, n + 1);
    return notes;
}

}  // namespace

GeneratedOutline generate(const std::vector<OutlineLine>& lines, const OutlineRun& run,
                          const std::optional<std::string>& language, OutlineAsking& through,
                          const Measure& measure, std::optional<std::int64_t> limitTokens,
                          const Progress& progress) {
    const NotesSettings settings(run.settings());
    const auto spoken = OutlinePrompt::spoken(lines);
    // The check comes before measuring, so `measure` is never called for a transcript without
    // words.
    if (spoken.empty()) throw KavriRulesError::refused("the transcript holds no words");
    Work work{run, settings, through, knownMoments(spoken)};
    const auto counts = measured(spoken, measure);
    const auto& plan = settings.longRecording();
    // A total equal to the threshold goes direct, because the test is strictly greater than.
    if (plan && total(counts) > smaller(plan->thresholdTokens(), limitTokens)) {
        return staged(work, *plan, spoken, counts, language, limitTokens, progress);
    }
    return direct(work, spoken, language, progress);
}

}  // namespace kavri::OutlineOrchestration
