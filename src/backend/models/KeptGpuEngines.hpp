#pragma once
// What the inference program's accelerator selection record ("accelerators.json") says about
// engines: each engine's kept backend and the baseline speed factor per route. The record is
// written by the accelerator selection store; of it only "schema", each choice's "backend" and
// "routeBaselines" are read, by field name, other keys ignored. Every reader answers empty on any
// failure and never throws but for lack of memory; any thread.

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kavri {

struct KeptGpuEngines {
    static constexpr std::string_view fileName = "accelerators.json";
    static constexpr std::string_view schema = "kavri.accelerator-selection.v3";
    static constexpr std::string_view inferenceProgram = "kavri-inference";
    // The backend text of an engine that runs on the processor.
    static constexpr std::string_view processorBackend = "cpu";

    using Backends = std::map<std::string, std::string, std::less<>>;  // engine → backend text
    using Baselines = std::map<std::string, double, std::less<>>;      // route → speed factor

    // The folder "engines-" and the program's name, inside folder.
    static std::filesystem::path programFolder(std::string_view program,
                                               const std::filesystem::path& folder);
    // The record files in the order they are tried: the inference program's own record, then
    // the one directly in the state folder.
    static std::array<std::filesystem::path, 2> recordFiles(
        const std::filesystem::path& stateDirectory);

    // The engines whose kept backend is not the processor, from the first record that answers
    // with its choices (even when none of them is on a GPU).
    static std::set<std::string, std::less<>> read(const std::filesystem::path& stateDirectory);
    // Each engine's kept backend text ("cpu" included), from the first record that answers with
    // its choices.
    static Backends backends(const std::filesystem::path& stateDirectory);
    // The baseline factors of the first usable record alone; empty when it has none.
    static Baselines baselines(const std::filesystem::path& stateDirectory);

    // One record's bytes: its backends when the record is usable (a JSON object of this schema)
    // and its "choices" is an object of objects (choices without a text "backend" left out);
    // none when it does not answer.
    static std::optional<Backends> backendsIn(std::string_view bytes);
    // One record's bytes: its "routeBaselines" when that is an object of numbers, else empty;
    // none when the record is unusable.
    static std::optional<Baselines> baselinesIn(std::string_view bytes);
};

}  // namespace kavri
