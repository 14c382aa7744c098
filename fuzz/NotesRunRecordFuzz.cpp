// Feeds arbitrary bytes to the notes run-record reader and the settings reader: they must refuse
// or accept, never crash, and an accepted run must read back from its own JSON.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "rules/KavriRulesError.hpp"
#include "rules/notes/NotesSettings.hpp"
#include "rules/notes/OutlineRun.hpp"

namespace {

using kavri::Json;
using kavri::OutlineRun;

void readRun(const Json& json) {
    try {
        const OutlineRun run(json);
        if (!(OutlineRun(run.json()) == run)) std::abort();
    } catch (const kavri::KavriRulesError&) {
    }
}

// The fuzzer cannot guess a SHA-256, so the same fields are read once more with the digest
// they hash to, which lets it reach every check behind the digest.
void readRunWithItsDigest(Json json) {
    if (!json.is_object()) return;
    const char* texts[] = {"prompt", "model", "system", "transcriptBlock", "settings"};
    for (const char* key : texts) {
        if (!json.contains(key) || !json[key].is_string()) return;
    }
    if (!json.contains("requiredHeadings") || !json["requiredHeadings"].is_array()) return;
    std::vector<std::string> headings;
    for (const auto& heading : json["requiredHeadings"]) {
        if (!heading.is_string()) return;
        headings.push_back(heading.get<std::string>());
    }
    const auto maxTokens =
        json.contains("maxTokens") ? OutlineRun::wholeNumber(json["maxTokens"]) : std::nullopt;
    if (!maxTokens) return;
    json["promptSha256"] = OutlineRun::sha256(OutlineRun::promptSetBytes(
        json["prompt"].get<std::string>(), json["model"].get<std::string>(),
        json["system"].get<std::string>(), json["transcriptBlock"].get<std::string>(), headings,
        *maxTokens, json["settings"].get<std::string>()));
    readRun(json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        kavri::NotesSettings settings(text);
        (void)settings.request(2);
    } catch (const kavri::KavriRulesError&) {
    }
    const Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded()) return 0;
    readRun(json);
    readRunWithItsDigest(json);
    return 0;
}
