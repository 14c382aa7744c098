#pragma once
// Writing notes for a transcript: one direct question or the two-stage plan for long
// recordings, each final answer cleaned, checked and asked a second time when it fails.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rules/notes/GeneratedOutline.hpp"
#include "rules/notes/OutlineAsking.hpp"
#include "rules/notes/OutlineLine.hpp"
#include "rules/notes/OutlineRun.hpp"

namespace kavri::OutlineOrchestration {

// Token counts of texts, one per text in order; may throw.
using Measure = std::function<std::vector<std::int64_t>(const std::vector<std::string>&)>;
// Called with (done, total) as the work advances.
using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

// Writes notes for the lines with the run through the asker. `limitTokens` bounds the transcript
// tokens one question may carry for this engine (it may be zero or negative: then every spoken
// line is asked on its own in stage one). Throws KavriRulesError::refused ("the transcript holds
// no words", "the notes model's answer held no notes, twice", or the run's settings refusal),
// KavriRulesError::invalidValue when `measure` answers a wrong number of counts or a negative
// one, and whatever `measure` or the asker throws. Runs on the caller's thread and calls
// `measure`, the asker and `progress` on it. `device` of the result is left absent.
GeneratedOutline generate(const std::vector<OutlineLine>& lines, const OutlineRun& run,
                          const std::optional<std::string>& language, OutlineAsking& through,
                          const Measure& measure, std::optional<std::int64_t> limitTokens,
                          const Progress& progress);

}  // namespace kavri::OutlineOrchestration
