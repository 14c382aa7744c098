/*
 * Builds, validates and converts to and from JSON a snapshot of the transcription backends, the
 * speaker and outline helper models, and the cloud models chosen on the phone. current gathers
 * these from the registries, the model catalog and the shared OpenRouter settings, then passes
 * them through the constructor, which checks every rule before storing anything. decode reads
 * bytes with the strict reader, checks the exact key set and value types, and ends in the same
 * constructor, so decoded and freshly built snapshots obey the same rules. select applies a chosen
 * id to the speaker, outline or transcription stage and records the choice in the shared settings.
 */
#include "backend/models/TranscriptionBackendSnapshot.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/SharedOpenRouterSettings.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "platform/json/JsonMember.hpp"
#include "platform/json/JsonNumbers.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/text/RawValues.hpp"
#include "rules/openrouter/OpenRouterCall.hpp"

namespace kavri {

namespace {

using Snapshot = TranscriptionBackendSnapshot;
using Availability = TranscriptionEngineAvailability;
using Purpose = Snapshot::HelperModel::Purpose;

// rawValue indexes purposeTexts by the enum's numeric value, so both arrays must follow the enum's
// order and stay aligned with each other.
constexpr std::array<Purpose, 2> purposeCases = {Purpose::speakers, Purpose::outlines};
constexpr std::array<std::string_view, 2> purposeTexts = {"speakers", "outlines"};
constexpr std::array<Availability, 3> availabilityCases = {
    Availability::installed, Availability::notInstalled, Availability::failed};
constexpr std::array<std::string_view, 3> availabilityTexts = {
    TranscriptionEngineAvailabilities::rawValue(Availability::installed),
    TranscriptionEngineAvailabilities::rawValue(Availability::notInstalled),
    TranscriptionEngineAvailabilities::rawValue(Availability::failed)};
// The stages whose cloud models the app shows as the phone's.
constexpr std::array<std::string_view, 2> phoneModelStages = {"transcription", "outlines"};

// objectWith demands exactly these keys: an object with one missing or one extra key is refused.
constexpr std::array<std::string_view, 5> documentKeys = {"version", "active", "backends", "models",
                                                          "phoneModels"};
constexpr std::array<std::string_view, 5> backendKeys = {"id", "availability", "modelIdentity",
                                                         "downloadBytes", "routesTo"};
constexpr std::array<std::string_view, 5> modelKeys = {"id", "purpose", "availability",
                                                       "downloadBytes", "active"};

// Every rule failure in this file surfaces as the same invalidValue error.
void require(bool condition) {
    if (!condition) throw PrivateBetaOperationError::invalidValue();
}

// ASCII letters, digits and . _ : / - only; any other byte, including a non-ASCII one, fails.
bool isIdentifierCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '/' || c == '-';
}

// An empty text or one over maximumIdentifierBytes is refused even if every byte is allowed.
bool isIdentifier(std::string_view text) {
    return !text.empty() && text.size() <= Snapshot::maximumIdentifierBytes &&
           std::all_of(text.begin(), text.end(), isIdentifierCharacter);
}

bool isPhoneModelStage(std::string_view stage) {
    return std::find(phoneModelStages.begin(), phoneModelStages.end(), stage) !=
           phoneModelStages.end();
}

// Returns false at the first id already seen; the set holds views into items, so items must
// outlive the call.
template <typename Items>
bool distinct(const Items& items, auto idOf) {
    std::set<std::string_view> seen;
    return std::all_of(items.begin(), items.end(),
                       [&](const auto& item) { return seen.insert(idOf(item)).second; });
}

void checkBackends(const std::string& activeBackendID,
                   const std::vector<Snapshot::Backend>& backends) {
    // At least one backend is required, and the active id must name one of them, so a snapshot
    // always has an active backend.
    require(!backends.empty() && backends.size() <= Snapshot::maximumBackends);
    for (const auto& backend : backends) {
        require(isIdentifier(backend.backendID) && isIdentifier(backend.modelIdentity));
        // Routes are limited in number and each must be an identifier; they need not be distinct
        // or name listed backends.
        require(backend.routesTo.size() <= Snapshot::maximumRoutes &&
                std::all_of(backend.routesTo.begin(), backend.routesTo.end(),
                            [](const std::string& route) { return isIdentifier(route); }));
    }
    require(distinct(backends,
                     [](const auto& backend) -> std::string_view { return backend.backendID; }));
    require(std::any_of(backends.begin(), backends.end(),
                        [&](const auto& backend) { return backend.backendID == activeBackendID; }));
}

void checkHelperModels(const std::vector<Snapshot::HelperModel>& models,
                       const std::vector<Snapshot::Backend>& backends) {
    // Within one purpose a model list is either empty or has exactly one active model: two speaker
    // models with none active give present 2, active 0 and are refused.
    require(models.size() <= Snapshot::maximumHelperModels);
    require(
        distinct(models, [](const auto& model) -> std::string_view { return model.backendID; }));
    for (const Purpose purpose : purposeCases) {
        const auto present = std::count_if(models.begin(), models.end(), [&](const auto& model) {
            return model.purpose == purpose;
        });
        const auto active = std::count_if(models.begin(), models.end(), [&](const auto& model) {
            return model.purpose == purpose && model.active;
        });
        require(present == 0 || active == 1);
    }
    for (const auto& model : models) {
        require(isIdentifier(model.backendID) && model.downloadBytes >= 0);
        // A helper model id must not also be a transcription backend id. downloadBytes is checked
        // here because helperModelOf does not check it on decode.
        require(std::none_of(backends.begin(), backends.end(), [&](const auto& backend) {
            return backend.backendID == model.backendID;
        }));
    }
}

// Written as the same raw text that availabilityOf reads back.
Json availabilityJSON(Availability availability) {
    return std::string(TranscriptionEngineAvailabilities::rawValue(availability));
}

// The whole part of a JSON number in the signed 64-bit range; a fraction is cut off.
std::int64_t truncatedInt64(const Json* value) {
    require(value != nullptr && value->is_number());
    if (value->is_number_integer()) {
        const auto whole = wholeInt64(*value);
        require(whole.has_value());
        return *whole;
    }
    const double number = value->get<double>();
    // Both bounds are powers of two and exact; converting anything outside is undefined.
    require(std::isfinite(number) && number >= -9223372036854775808.0 &&
            number < 9223372036854775808.0);
    return static_cast<std::int64_t>(std::trunc(number));
}

// Returns a reference into value, valid only as long as that Json lives.
const std::string& text(const Json* value) {
    require(value != nullptr && value->is_string());
    return value->get_ref<const std::string&>();
}

// Since the listed keys are distinct, a matching size plus every key present means no other key is
// there. The return value is not used by the callers here.
const Json& objectWith(const Json& value, const auto& keys) {
    require(value.is_object() && value.size() == keys.size());
    for (const std::string_view key : keys) require(member(value, key) != nullptr);
    return value;
}

// An availability text with no matching case is refused.
Availability availabilityOf(const Json* value) {
    const auto found = caseWithRawValue(availabilityCases, availabilityTexts, text(value));
    require(found.has_value());
    return *found;
}

// Each route must be text and downloadBytes non-negative; identifier and count rules are left to
// the constructor.
Snapshot::Backend backendOf(const Json& element) {
    objectWith(element, backendKeys);
    const Json& routes = *member(element, "routesTo");
    require(routes.is_array());
    std::vector<std::string> routesTo;
    for (const Json& route : routes) routesTo.push_back(text(&route));
    const std::int64_t bytes = truncatedInt64(member(element, "downloadBytes"));
    require(bytes >= 0);
    return {text(member(element, "id")), availabilityOf(member(element, "availability")),
            text(member(element, "modelIdentity")), bytes, std::move(routesTo)};
}

Snapshot::HelperModel helperModelOf(const Json& element) {
    objectWith(element, modelKeys);
    const Json& active = *member(element, "active");
    require(active.is_boolean());
    // A purpose text with no matching case is refused; active must be a JSON boolean, not 0 or 1.
    const auto purpose =
        Snapshot::HelperModel::purposeFromRawValue(text(member(element, "purpose")));
    require(purpose.has_value());
    return {text(member(element, "id")), *purpose, availabilityOf(member(element, "availability")),
            truncatedInt64(member(element, "downloadBytes")), active.get<bool>()};
}

// A backend missing from the catalog reports 0 bytes rather than failing.
std::int64_t catalogBytes(std::string_view backendID) {
    const ModelCatalog::Entry* entry = ModelCatalog::entry(backendID);
    return entry == nullptr ? 0 : entry->byteCount();
}

// Only published catalog entries reach routesTaken, which picks among them using the score, kept
// choices and route speeds.
std::vector<std::string> routesOf(std::string_view backendID, std::optional<std::int64_t> score,
                                  const KeptModelChoices::Choices& chosen,
                                  const RouteSpeeds& speeds) {
    std::vector<ModelCatalog::Entry> published;
    for (auto& entry : ModelCatalog::routes(backendID, ModelCatalog::entries())) {
        if (entry.isPublished()) published.push_back(std::move(entry));
    }
    std::vector<std::string> ids;
    for (const auto& entry : ModelCatalog::routesTaken(published, score, chosen, speeds))
        ids.push_back(entry.backendID);
    return ids;
}

std::vector<Snapshot::HelperModel> speakerModels(
    const StageEngines<SpeakerIdentificationEngine>& speakers) {
    // Mapped through the listing, so that a cloud model chosen on the phone shows as the
    // listed cloud backend rather than leaving no speaker model active.
    const std::string active = speakers.registry.listed(speakers.activeBackendID());
    std::vector<Snapshot::HelperModel> models;
    // Each registered speaker backend becomes a model; exactly one matches active when the listed
    // active id is among them.
    for (const auto& id : speakers.registry.backendIDs()) {
        models.push_back({id, Purpose::speakers, speakers.registry.engine(id)->availability(),
                          catalogBytes(id), id == active});
    }
    return models;
}

std::vector<Snapshot::HelperModel> notesModels(
    const std::optional<InstalledModelPackage>& package,
    const std::optional<StageEngines<OutlineGenerationEngine>>& outlines) {
    // Without an outline registry, the installed package alone is the outline model and is marked
    // active; without either, there are none.
    if (!outlines) {
        if (!package) return {};
        const auto& entry = package->entry();
        return {{entry.backendID, Purpose::outlines, package->state(), entry.byteCount(), true}};
    }
    const std::string active = outlines->registry.listed(outlines->activeBackendID());
    std::vector<Snapshot::HelperModel> models;
    for (const auto& id : outlines->registry.backendIDs()) {
        // The package's own state replaces the engine's availability for the package id, as select
        // does below.
        const bool isPackage = package && id == package->entry().backendID;
        const Availability availability =
            isPackage ? package->state() : outlines->registry.engine(id)->availability();
        models.push_back({id, Purpose::outlines, availability, catalogBytes(id), id == active});
    }
    return models;
}

Snapshot::PhoneModels phoneModelsOf(const std::filesystem::path& stateDirectory) {
    Snapshot::PhoneModels models;
    const auto shared = SharedOpenRouterSettings::load(stateDirectory);
    // Missing shared settings give no phone models rather than an error; models for other stages
    // are dropped.
    if (!shared) return models;
    for (const auto& [stage, model] : shared->models()) {
        if (isPhoneModelStage(stage)) models.emplace(stage, model);
    }
    return models;
}

bool isInstalled(Availability availability) {
    return availability == Availability::installed;
}

}  // namespace

std::string_view TranscriptionBackendSnapshot::HelperModel::rawValue(Purpose purpose) noexcept {
    return purposeTexts[static_cast<std::size_t>(purpose)];
}

std::optional<Purpose> TranscriptionBackendSnapshot::HelperModel::purposeFromRawValue(
    std::string_view text) noexcept {
    return caseWithRawValue(purposeCases, purposeTexts, text);
}

TranscriptionBackendSnapshot::TranscriptionBackendSnapshot(std::string activeBackendID,
                                                           std::vector<Backend> backends,
                                                           std::vector<HelperModel> helperModels,
                                                           PhoneModels phoneModels) {
    // All checks run before any member is set, so a refused input throws with nothing stored.
    checkBackends(activeBackendID, backends);
    checkHelperModels(helperModels, backends);
    // Each phone model entry needs an allowed stage and a model id of the shape OpenRouterKeyShape
    // accepts.
    require(std::all_of(phoneModels.begin(), phoneModels.end(), [](const auto& entry) {
        return isPhoneModelStage(entry.first) && OpenRouterKeyShape::isModel(entry.second);
    }));
    activeBackendID_ = std::move(activeBackendID);
    backends_ = std::move(backends);
    helperModels_ = std::move(helperModels);
    phoneModels_ = std::move(phoneModels);
}

TranscriptionBackendSnapshot TranscriptionBackendSnapshot::current(
    const EngineRegistry<TranscriptionEngine>& registry, const ActiveBackendStore& store,
    const std::optional<StageEngines<SpeakerIdentificationEngine>>& speakers,
    const std::optional<InstalledModelPackage>& outlineModel,
    const std::optional<StageEngines<OutlineGenerationEngine>>& outlines,
    std::optional<std::int64_t> score, const ModelCatalog::EngineNames& gpuEngines,
    const KeptModelChoices::Choices& chosen, const RouteSpeeds& speeds) {
    std::vector<Backend> backends;
    // Backends keep the registry's order, which encode keeps in the backends array.
    for (const auto& id : registry.backendIDs()) {
        const auto engine = registry.engine(id);
        backends.push_back({id, engine->availability(), engine->provenance().modelIdentity,
                            ModelCatalog::downloadBytes(id, score, gpuEngines),
                            routesOf(id, score, chosen, speeds)});
    }
    // The stored active id is mapped through the listing, matching how the helper models find
    // their active entry.
    std::string active = registry.listed(store.activeBackendID(registry));
    std::vector<HelperModel> helpers;
    // Speaker models come first, then outline models, so their order in the models array is fixed.
    if (speakers) helpers = speakerModels(*speakers);
    for (auto& model : notesModels(outlineModel, outlines)) helpers.push_back(std::move(model));
    return TranscriptionBackendSnapshot(std::move(active), std::move(backends), std::move(helpers),
                                        phoneModelsOf(store.stateDirectory()));
}

void TranscriptionBackendSnapshot::select(
    std::string_view backendID, const EngineRegistry<TranscriptionEngine>& registry,
    const ActiveBackendStore& store,
    const std::optional<StageEngines<SpeakerIdentificationEngine>>& speakers,
    const std::optional<InstalledModelPackage>& outlineModel,
    const std::optional<StageEngines<OutlineGenerationEngine>>& outlines,
    std::chrono::system_clock::time_point now) {
    const auto& stateDirectory = store.stateDirectory();
    // The speaker registry is tried first, then the outline registry, then transcription; an id
    // listed by both helper registries takes the speaker path.
    if (speakers && speakers->registry.lists(backendID)) {
        // Availability is checked before select, so an unavailable model throws with the stage and
        // shared settings left unchanged.
        if (!isInstalled(speakers->registry.engine(backendID)->availability()))
            throw CompanionBackendError::speakerIdentificationUnavailable();
        speakers->select(backendID);
        // The choice is recorded in the shared settings only after the stage has taken it.
        SharedOpenRouterSettings::choose(backendID, EngineStage::speakers, stateDirectory, now);
        return;
    }
    if (outlines && outlines->registry.lists(backendID)) {
        const bool isPackage = outlineModel && backendID == outlineModel->entry().backendID;
        const Availability availability =
            isPackage ? outlineModel->state()
                      : outlines->registry.engine(backendID)->availability();
        if (!isInstalled(availability)) throw CompanionBackendError::outlineGenerationUnavailable();
        outlines->select(backendID);
        SharedOpenRouterSettings::choose(backendID, EngineStage::outlines, stateDirectory, now);
        return;
    }
    // Any id not listed by either helper registry is treated as a transcription backend.
    if (!isInstalled(registry.engine(backendID)->availability()))
        throw CompanionBackendError::transcriptionBackendUnavailable();
    store.select(backendID, registry);
    SharedOpenRouterSettings::choose(backendID, EngineStage::transcription, stateDirectory, now);
}

std::string TranscriptionBackendSnapshot::encode() const {
    Json backends = Json::array();
    for (const auto& backend : backends_) {
        // The member names match backendKeys and modelKeys, so decode accepts what encode writes.
        backends.push_back(Json::object({{"id", backend.backendID},
                                         {"availability", availabilityJSON(backend.availability)},
                                         {"modelIdentity", backend.modelIdentity},
                                         {"downloadBytes", backend.downloadBytes},
                                         {"routesTo", backend.routesTo}}));
    }
    Json models = Json::array();
    for (const auto& model : helperModels_) {
        models.push_back(
            Json::object({{"id", model.backendID},
                          {"purpose", std::string(HelperModel::rawValue(model.purpose))},
                          {"availability", availabilityJSON(model.availability)},
                          {"downloadBytes", model.downloadBytes},
                          {"active", model.active}}));
    }
    Json phoneModels = Json::object();
    for (const auto& [stage, model] : phoneModels_) phoneModels[stage] = model;
    const std::string document =
        JsonWriter::platformStyle(Json::object({{"version", std::string(version)},
                                                {"active", activeBackendID_},
                                                {"backends", std::move(backends)},
                                                {"models", std::move(models)},
                                                {"phoneModels", std::move(phoneModels)}}));
    // The size is checked on the written text; a snapshot whose JSON exceeds maximumBytes throws
    // invalidValue instead of returning it.
    require(document.size() <= maximumBytes);
    return document;
}

TranscriptionBackendSnapshot TranscriptionBackendSnapshot::decode(std::string_view bytes) {
    // Size is checked before reading, and any KavriError from the strict reader is turned into
    // invalidValue so callers see one error kind.
    require(!bytes.empty() && bytes.size() <= maximumBytes);
    Json document;
    try {
        document = StrictOperationJSON::decode(bytes);
    } catch (const KavriError&) {
        require(false);
    }
    objectWith(document, documentKeys);
    // A document of any other version is refused rather than read.
    require(text(member(document, "version")) == version);
    const Json& phoneValue = *member(document, "phoneModels");
    require(phoneValue.is_object());
    PhoneModels phoneModels;
    // Each phone model value must be text; stage names and model shapes are checked by the
    // constructor.
    for (const auto& [stage, model] : phoneValue.items()) phoneModels.emplace(stage, text(&model));
    std::string active = text(member(document, "active"));
    const Json& backendValues = *member(document, "backends");
    const Json& modelValues = *member(document, "models");
    // The model count is checked before elements are read; the backend count is left to
    // checkBackends.
    require(backendValues.is_array() && modelValues.is_array() &&
            modelValues.size() <= maximumHelperModels);
    std::vector<Backend> backends;
    for (const Json& element : backendValues) backends.push_back(backendOf(element));
    std::vector<HelperModel> models;
    for (const Json& element : modelValues) models.push_back(helperModelOf(element));
    // The constructor applies every remaining rule, so a decoded snapshot is held to the same
    // checks as one built by current.
    return TranscriptionBackendSnapshot(std::move(active), std::move(backends), std::move(models),
                                        std::move(phoneModels));
}

}  // namespace kavri
