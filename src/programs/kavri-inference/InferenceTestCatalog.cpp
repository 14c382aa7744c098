#include "InferenceTestCatalog.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/json/Json.hpp"
#include "platform/json/JsonNumbers.hpp"
#include "platform/system/WholeFile.hpp"

namespace kavri::InferenceTestCatalog {

namespace {

using ModelCatalog::Entry;

// Cap on the catalog file's size in bytes, 64 KiB; read passes it together with the option that
// refuses a longer file.
constexpr std::size_t largestFile = 65'536;

// Every message starts with "the test catalog", so a failure reads, for example, "the test catalog
// lists no files for local:x".
[[noreturn]] void refuse(const std::string& why) {
    throw std::runtime_error("the test catalog " + why);
}

// Accepts an object only if it has a string name, a string sha256 and an integer byteCount; role
// and remotePath stay for the caller to set. The digest's length and hex form are not checked
// here.
ModelCatalog::File fileOf(const Json& listed) {
    if (!listed.is_object() || !listed.contains("name") || !listed["name"].is_string() ||
        !listed.contains("sha256") || !listed["sha256"].is_string() ||
        !listed.contains("byteCount") || !listed["byteCount"].is_number_integer()) {
        refuse("lists a file without its name, digest and size");
    }
    return {.name = listed["name"].get<std::string>(),
            .sha256 = listed["sha256"].get<std::string>(),
            .byteCount = listed["byteCount"].get<std::int64_t>()};
}

// Makes the catalog's only routed entry: routed by the default desktop backend, for English, run
// by whisper.cpp. Each listed file becomes a weights file at "test/<name>" in its repository, in
// list order. An empty list gives an entry with no files.
Entry standIn(const Json& files) {
    Entry entry{
        .backendID = std::string(standInBackendID),
        .license = "MIT",
        .attribution = "A random-weight whisper model made by the tests.",
        .source = ModelCatalog::Source::huggingFace("test/whisper-random", std::string(40, '0')),
        .modelIdentity = "whisper-random",
        .routing =
            ModelCatalog::Routing{
                .routedBy = std::string(DesktopTranscriptionEngines::defaultBackendID),
                .languages = {"en"},
                .specialisation = ModelCatalog::Specialisation::multilingual,
                .runner = ModelCatalog::Runner::whisperCpp},
        .lineTimes = ModelCatalog::LineTimes::wordAlignment("tiny"),
    };
    for (const auto& listed : files) {
        auto file = fileOf(listed);
        file.role = ModelCatalog::FileRole::weights;
        file.remotePath = "test/" + file.name;
        entry.files.push_back(std::move(file));
    }
    return entry;
}

// Overwrites only the digest and size of the entry's file with the same name; names, roles and
// unlisted files keep their built-in values. A name listed twice ends with the later item's
// values.
void takeSizesAndDigests(Entry& entry, const Json& files) {
    for (const auto& listed : files) {
        const auto given = fileOf(listed);
        const auto kept = std::find_if(entry.files.begin(), entry.files.end(),
                                       [&](const auto& file) { return file.name == given.name; });
        if (kept == entry.files.end()) refuse("names a file " + entry.backendID + " does not have");
        kept->sha256 = given.sha256;
        kept->byteCount = given.byteCount;
    }
}

}  // namespace

DesktopCatalog read(const std::filesystem::path& file) {
    const auto text = WholeFile::read(file, largestFile, WholeFile::Longer::refuse);
    // An absent text becomes the catalog's own error, so a missing file and an oversized one fail
    // alike.
    if (!text) refuse("file cannot be read");
    const Json document = parseJsonText(*text);
    if (!document.is_object() || !document.contains("packages") ||
        !document["packages"].is_object()) {
        refuse("file holds no packages");
    }
    DesktopCatalog catalog = DesktopCatalog::builtIn();
    std::erase_if(catalog.entries, [](const Entry& entry) { return entry.routing.has_value(); });
    for (const auto& [backendID, files] : document["packages"].items()) {
        if (!files.is_array()) refuse("lists no files for " + backendID);
        if (backendID == standInBackendID) {
            catalog.entries.push_back(standIn(files));
            continue;
        }
        const auto entry =
            std::find_if(catalog.entries.begin(), catalog.entries.end(),
                         [&](const Entry& each) { return each.backendID == backendID; });
        if (entry == catalog.entries.end()) refuse("names an unknown package " + backendID);
        takeSizesAndDigests(*entry, files);
    }
    return catalog;
}

}  // namespace kavri::InferenceTestCatalog
