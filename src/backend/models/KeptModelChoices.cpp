/*
 * Validates, reads and rewrites the per-language model choices. decoded keeps only the admitted
 * pairs of a record with the right schema, and read feeds it the file's bytes. choose refuses bad
 * input first, then reads, edits and atomically replaces the whole file.
 */
#include "backend/models/KeptModelChoices.hpp"

#include <nlohmann/json.hpp>

#include "backend/models/KeptStateFile.hpp"
#include "backend/models/ModelCatalog.hpp"
#include "platform/json/JsonMember.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/system/AtomicFileWriter.hpp"
#include "platform/text/Regex.hpp"
#include "rules/KavriRulesError.hpp"

namespace kavri {

namespace {

bool isLanguageCode(std::string_view language) {
    // Compiled once on first use; "en" and "deu" match, while "EN" and "en-US" do not.
    static const Regex code("^[a-z]{2,3}$");
    return code.matchesWhole(language);
}

}  // namespace

bool KeptModelChoices::admitted(std::string_view language, std::string_view backendID) {
    return isLanguageCode(language) && ModelCatalog::entry(backendID) != nullptr;
}

KeptModelChoices::Choices KeptModelChoices::read(const std::filesystem::path& stateDirectory) {
    const auto bytes = KeptStateFile::bytes(stateDirectory / fileName);
    return bytes ? decoded(*bytes) : Choices{};
}

KeptModelChoices::Choices KeptModelChoices::decoded(std::string_view bytes) {
    const auto kept = KeptStateFile::objectOfSchema(bytes, schema);
    if (!kept) return {};
    const Json* routes = member(*kept, "routes");
    if (routes == nullptr || !routes->is_object()) return {};
    Choices choices;
    for (const auto& [language, backendID] : routes->items()) {
        // One value that is not a text spoils the whole object.
        if (!backendID.is_string()) return {};
        const auto& id = backendID.get_ref<const std::string&>();
        // A text value that names an unknown package or sits under a bad code is dropped alone,
        // and the other pairs stay.
        if (admitted(language, id)) choices.insert_or_assign(language, id);
    }
    return choices;
}

void KeptModelChoices::choose(const std::optional<std::string>& backendID,
                              std::string_view language,
                              const std::filesystem::path& stateDirectory) {
    // Checked before the file is read so that a refusal writes nothing; the language is checked
    // even when a choice is being removed.
    if (!isLanguageCode(language) || (backendID && !admitted(language, *backendID))) {
        throw KavriRulesError::refused(std::string(refusal));
    }
    // Reading through decoded drops pairs that are no longer admitted, so the rewrite prunes them.
    Choices choices = read(stateDirectory);
    if (backendID) {
        choices.insert_or_assign(std::string(language), *backendID);
    } else if (const auto found = choices.find(language); found != choices.end()) {
        choices.erase(found);
    }
    Json routes = Json::object();
    for (const auto& [code, id] : choices) routes[code] = id;
    // Routes come from a sorted map, and the file always gets the current schema, whatever the old
    // file held.
    const Json record = {{"routes", std::move(routes)}, {"schema", schema}};
    AtomicFileWriter::replace(stateDirectory / fileName, JsonWriter::platformStyle(record));
}

}  // namespace kavri
