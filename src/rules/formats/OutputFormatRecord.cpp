/*
 * Builds and checks single output formats. A format is built from its parts by the constructor,
 * which checks them. It can also come from a JSON object: read checks the object's shape and
 * member types first and then calls the same constructor, so a shape refusal always comes before
 * any content refusal. json writes the four members back in a form read accepts. promptsKey gives
 * a text of the prompts that the list's merge and deduplication compare.
 */
#include "rules/formats/OutputFormatRecord.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/json/JsonMember.hpp"
#include "platform/json/JsonWriter.hpp"
#include "rules/KavriRulesError.hpp"
#include "rules/formats/OutputFormatsRecord.hpp"
#include "rules/notes/OutlineRun.hpp"

namespace kavri {

namespace {

constexpr const char* idRefusal =
    "an output format identifier is neither a standard one nor 32 lowercase hex";
constexpr const char* kindRefusal =
    "a standard format has no name; a person's has a name and a prompt";
constexpr const char* nameRefusal =
    "an output format's name is empty, longer than 80 characters or holds a control character";
constexpr const char* promptsRefusal = "an output format's prompts are not admitted";
constexpr const char* timeRefusal = "an output format's changedAtUtc is not canonical UTC";
constexpr const char* shapeRefusal =
    "an output format is not exactly id, name, prompts and changedAtUtc";

[[noreturn]] void refuse(const char* sentence) {
    throw KavriRulesError::refused(sentence);
}

// This only makes sense after OutlineRun::isFormatID has admitted the identifier, which the
// constructor checks first. A dot then marks a standard format.
bool isStandardID(std::string_view id) {
    return id.find('.') != std::string_view::npos;
}

// A standard identifier admits no name, not even an empty one, and any prompts. A person's
// identifier needs a name and a "default" prompt key.
bool admitsKind(const std::string& id, const std::optional<std::string>& name,
                const OutputFormatRecord::Prompts& prompts) {
    if (isStandardID(id)) return !name;
    return name && prompts.contains("default");
}

// An empty map passes this check. For a person's format, admitsKind has already required
// "default".
bool admitsPrompts(const OutputFormatRecord::Prompts& prompts) {
    if (prompts.size() > OutputFormatRecord::maximumPromptModels) return false;
    return std::all_of(prompts.begin(), prompts.end(), [](const auto& entry) {
        return OutlineRun::isText(entry.first, OutputFormatRecord::maximumPromptKeyScalars,
                                  false) &&
               OutlineRun::isText(entry.second, OutputFormatRecord::maximumPromptScalars, true);
    });
}

const Json& requiredMember(const Json& json, const char* key) {
    const Json* value = member(json, key);
    if (value == nullptr) refuse(shapeRefusal);
    return *value;
}

std::string textMember(const Json& json, const char* key) {
    const Json& value = requiredMember(json, key);
    if (!value.is_string()) refuse(shapeRefusal);
    return value.get<std::string>();
}

// "name" must be present. JSON null stands for a standard format's absent name, so a missing key
// is refused but a null is accepted.
std::optional<std::string> nameMember(const Json& json) {
    const Json& value = requiredMember(json, "name");
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) refuse(shapeRefusal);
    return value.get<std::string>();
}

OutputFormatRecord::Prompts promptsMember(const Json& json) {
    const Json& value = requiredMember(json, "prompts");
    if (!value.is_object()) refuse(shapeRefusal);
    OutputFormatRecord::Prompts prompts;
    // Any prompt value that is not a string refuses the whole object. The keys and texts are
    // checked later by the constructor.
    for (const auto& [key, text] : value.items()) {
        if (!text.is_string()) refuse(shapeRefusal);
        prompts[key] = text.get<std::string>();
    }
    return prompts;
}

}  // namespace

OutputFormatRecord::OutputFormatRecord(std::string id, std::optional<std::string> name,
                                       Prompts prompts, std::string changedAtUtc)
    : id_(std::move(id)),
      name_(std::move(name)),
      prompts_(std::move(prompts)),
      changedAtUtc_(std::move(changedAtUtc)) {
    // The order of these checks decides which sentence a value with several faults gets. For
    // example, a bad identifier together with an empty name reports idRefusal.
    if (!OutlineRun::isFormatID(id_)) refuse(idRefusal);
    if (!admitsKind(id_, name_, prompts_)) refuse(kindRefusal);
    if (name_ && !OutlineRun::isText(*name_, maximumNameScalars, false)) refuse(nameRefusal);
    if (!admitsPrompts(prompts_)) refuse(promptsRefusal);
    if (!OutputFormatsRecord::isCanonicalUTC(changedAtUtc_)) refuse(timeRefusal);
}

OutputFormatRecord::OutputFormatRecord(const Json& json) : OutputFormatRecord(read(json)) {}

OutputFormatRecord OutputFormatRecord::read(const Json& json) {
    // A size of 4, together with the four required keys, leaves no room for an extra key.
    if (!json.is_object() || json.size() != 4) refuse(shapeRefusal);
    auto id = textMember(json, "id");
    auto name = nameMember(json);
    auto prompts = promptsMember(json);
    auto changedAtUtc = textMember(json, "changedAtUtc");
    return OutputFormatRecord(std::move(id), std::move(name), std::move(prompts),
                              std::move(changedAtUtc));
}

Json OutputFormatRecord::json() const {
    Json prompts = Json::object();
    for (const auto& [key, text] : prompts_) prompts[key] = text;
    Json object = Json::object();
    object["id"] = id_;
    // An absent name is written as null, not left out, so read accepts what json writes.
    object["name"] = name_ ? Json(*name_) : Json(nullptr);
    object["prompts"] = std::move(prompts);
    object["changedAtUtc"] = changedAtUtc_;
    return object;
}

std::string OutputFormatRecord::promptsKey() const {
    // std::map sorts keys by their bytes, which can differ from UTF-16 order, so the entries are
    // sorted again through pointers. For {"default":"a","x":"b"} the key is default, U+001F, a,
    // U+001E, x, U+001F, b.
    std::vector<const Prompts::value_type*> entries;
    entries.reserve(prompts_.size());
    for (const auto& entry : prompts_) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return utf16Less(a->first, b->first); });
    std::string key;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto* entry = entries[i];
        if (i > 0) key += '\x1E';
        key += entry->first;
        key += '\x1F';
        key += entry->second;
    }
    return key;
}

}  // namespace kavri
