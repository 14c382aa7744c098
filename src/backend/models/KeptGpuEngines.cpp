/*
 * Reads the accelerator selection record, trying the inference program's own copy before the one
 * in the state folder. firstAnswer walks recordFiles in order and stops at the first readable file
 * whose parser returns a value. backendsIn and baselinesIn are those parsers, and read narrows
 * backends to the engines not on the processor. Unreadable files and records that do not answer
 * fall through to the next file.
 */
#include "backend/models/KeptGpuEngines.hpp"

#include <nlohmann/json.hpp>

#include "backend/models/KeptStateFile.hpp"
#include "platform/json/JsonMember.hpp"

namespace kavri {

namespace {

// The record of bytes when it is a JSON object of the selection schema.
std::optional<Json> usableRecord(std::string_view bytes) {
    return KeptStateFile::objectOfSchema(bytes, KeptGpuEngines::schema);
}

// The first answer of reader over the record files, in order; empty when none answers.
template <typename Answer, typename Reader>
Answer firstAnswer(const std::filesystem::path& stateDirectory, Reader reader) {
    for (const auto& file : KeptGpuEngines::recordFiles(stateDirectory)) {
        const auto bytes = KeptStateFile::bytes(file);
        if (!bytes) continue;
        // An engaged answer stops the search even when its map is empty, so an empty Baselines
        // from a usable first record hides the second file.
        if (auto answer = reader(*bytes)) return std::move(*answer);
    }
    return Answer{};
}

}  // namespace

std::filesystem::path KeptGpuEngines::programFolder(std::string_view program,
                                                    const std::filesystem::path& folder) {
    return folder / ("engines-" + std::string(program));
}

std::array<std::filesystem::path, 2> KeptGpuEngines::recordFiles(
    const std::filesystem::path& stateDirectory) {
    // For state folder /s this gives /s/engines-kavri-inference/accelerators.json, then
    // /s/accelerators.json.
    return {programFolder(inferenceProgram, stateDirectory) / fileName, stateDirectory / fileName};
}

std::optional<KeptGpuEngines::Backends> KeptGpuEngines::backendsIn(std::string_view bytes) {
    const auto record = usableRecord(bytes);
    const Json* choices = record ? KeptStateFile::objectOfObjects(*record, "choices") : nullptr;
    if (choices == nullptr) return std::nullopt;
    Backends backends;
    for (const auto& [engine, choice] : choices->items()) {
        const Json* backend = member(choice, "backend");
        if (backend != nullptr && backend->is_string()) {
            backends.insert_or_assign(engine, backend->get<std::string>());
        }
    }
    return backends;
}

std::optional<KeptGpuEngines::Baselines> KeptGpuEngines::baselinesIn(std::string_view bytes) {
    const auto record = usableRecord(bytes);
    if (!record) return std::nullopt;
    const Json* routes = member(*record, "routeBaselines");
    // A usable record without an object "routeBaselines" still answers, with an empty map.
    if (routes == nullptr || !routes->is_object()) return Baselines{};
    Baselines baselines;
    for (const auto& [route, factor] : routes->items()) {
        // One factor that is not a number empties the whole map rather than dropping only that
        // route.
        if (!factor.is_number()) return Baselines{};
        baselines.insert_or_assign(route, factor.get<double>());
    }
    return baselines;
}

std::set<std::string, std::less<>> KeptGpuEngines::read(
    const std::filesystem::path& stateDirectory) {
    std::set<std::string, std::less<>> engines;
    for (const auto& [engine, backend] : backends(stateDirectory)) {
        // Any backend text other than "cpu" counts, including texts no engine is known to use.
        if (backend != processorBackend) engines.insert(engine);
    }
    return engines;
}

KeptGpuEngines::Backends KeptGpuEngines::backends(const std::filesystem::path& stateDirectory) {
    return firstAnswer<Backends>(stateDirectory, backendsIn);
}

KeptGpuEngines::Baselines KeptGpuEngines::baselines(const std::filesystem::path& stateDirectory) {
    return firstAnswer<Baselines>(stateDirectory, baselinesIn);
}

}  // namespace kavri
