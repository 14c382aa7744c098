/*
 * Builds and reads the JSON documents for a job, its result and its progress reports. Every encode
 * starts from documentFor, which adds "version" and "requestId", then adds its own members, and
 * written enforces the kind's size limit on the finished bytes. Every decode first checks the size
 * and parses strictly through strictObject, then requires the exact key set and the version, and
 * builds the value through a constructor that checks the identifier and digest formats. Progress
 * reports carry one of six update kinds: ProgressShape ties each kind to its key set and limit,
 * readUpdate reads the matching kind, and UpdateWriter writes it.
 */
#include "backend/jobs/PrivateBetaInferenceDescriptors.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "backend/host/CompanionValidation.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/text/Base64.hpp"
#include "rules/KavriRulesError.hpp"

namespace kavri {

using namespace operationrecord;

namespace {

// These exact sentences come back through KavriRulesError::refused, and the tests compare them
// word for word.
constexpr std::string_view linesUnreadable =
    "the relay's sealed lines are not a unit, a nonce and a ciphertext";
constexpr std::string_view holdNotWord = "the relay's model hold is not a word";
constexpr std::string_view holdUnknown =
    "the relay's model hold is neither waiting, released nor a percent from 0 to 100";

// The kinds of progress documents in the order a reader tries them, with their keys besides
// "version" and "requestId" and their size limit.
enum class ProgressKind { computerBusy, openRouterLine, turn, modelHold, lines, units };

// One row of the progress table: the exact keys that identify a kind and the largest document that
// kind may be.
struct ProgressShape {
    ProgressKind kind;
    KeySet keys;
    std::size_t maximumBytes;
};

// Each key set differs from all the others, so at most one shape can match an object exactly,
// whatever the order of the rows.
const std::array<ProgressShape, 6>& progressShapes() {
    static const std::array<ProgressShape, 6> shapes = {{
        {ProgressKind::computerBusy,
         {"version", "requestId", "computerBusy"},
         inferenceDocumentMaximumBytes},
        {ProgressKind::openRouterLine,
         {"version", "requestId", "openRouterLine"},
         inferenceDocumentMaximumBytes},
        {ProgressKind::turn, {"version", "requestId", "turn"}, inferenceDocumentMaximumBytes},
        {ProgressKind::modelHold,
         {"version", "requestId", "modelHold"},
         inferenceDocumentMaximumBytes},
        {ProgressKind::lines,
         {"version", "requestId", "linesCompleted", "linesNonce", "linesCiphertext"},
         PrivateBetaInferenceProgressDescriptor::maximumLinesDescriptorBytes},
        {ProgressKind::units,
         {"version", "requestId", "completedUnits", "totalUnits"},
         inferenceDocumentMaximumBytes},
    }};
    return shapes;
}

// Accepts exactly 32 lower-case hexadecimal digits and refuses anything else with invalidValue.
void requireRequestID(const std::string& requestID) {
    require(CompanionValidation::isLowerHex(requestID, 32));
}

Json documentFor(const std::string& requestID) {
    Json object = Json::object();
    object["version"] = PrivateBetaInferenceXPCContract::version;
    object["requestId"] = requestID;
    return object;
}

// The limit is measured on the bytes as actually written, escapes included, so a value can fit
// before writing and still be refused here.
std::string written(const Json& object, std::size_t maximumBytes) {
    std::string bytes = JsonWriter::platformStyle(object);
    require(!bytes.empty() && bytes.size() <= maximumBytes);
    return bytes;
}

// The version and the text members of a job or result document.
const std::string& requireDocumentText(const Json& object, std::string_view key) {
    // The version is checked before the requested member, so a document with a wrong version is
    // refused even when that member is fine.
    require(requireText(object, "version") == PrivateBetaInferenceXPCContract::version);
    return requireText(object, key);
}

// A text member already checked, moved out of the object rather than copied.
std::string takenText(Json& object, std::string_view key) {
    // The caller must already have checked with requireText that key holds text, because find is
    // dereferenced without a check. The member is left moved-from.
    return std::move(object.find(key)->get_ref<std::string&>());
}

// Empty or oversized bytes are refused before the parser runs. The strict reader's wire error
// becomes refuse(), so callers see only invalidValue.
Json strictObject(std::string_view bytes, std::size_t maximumBytes) {
    require(!bytes.empty() && bytes.size() <= maximumBytes);
    try {
        return StrictOperationJSON::decode(bytes);
    } catch (const PrivateBetaOperationWireError&) {
        refuse();
    }
}

// Only a real JSON boolean passes; for example, 1 in place of true is refused.
bool requireBoolean(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    require(isJSONBoolean(value));
    return value->get<bool>();
}

// All three members are read before any of them is judged, so any one of them missing or malformed
// gives the same relay sentence. Range and nonce rules are left to the PrivateBetaSealedLines
// constructor, which throws its own sentence.
PrivateBetaSealedLines readLines(const Json& object) {
    const auto completed = operationWireInt(member(object, "linesCompleted"));
    auto nonce =
        canonicalBase64(member(object, "linesNonce"), 0, StrictOperationJSON::maximumBytes);
    auto ciphertext =
        canonicalBase64(member(object, "linesCiphertext"), 0, StrictOperationJSON::maximumBytes);
    if (!completed || !nonce || !ciphertext)
        throw KavriRulesError::refused(std::string(linesUnreadable));
    return PrivateBetaSealedLines(*completed, *nonce, std::move(*ciphertext));
}

// The word for no hold ("released") reads as nullopt, which means released. A non-text member and
// an unknown word each give their own sentence.
std::optional<PrivateBetaModelHold> readHold(const Json& object) {
    const Json* value = member(object, "modelHold");
    if (value == nullptr || !value->is_string())
        throw KavriRulesError::refused(std::string(holdNotWord));
    const auto& word = value->get_ref<const std::string&>();
    if (word == PrivateBetaModelHold::word(std::nullopt)) return std::nullopt;
    auto hold = PrivateBetaModelHold::fromWord(word);
    if (!hold) throw KavriRulesError::refused(std::string(holdUnknown));
    return hold;
}

// An unknown word, or a turn that is not text, is refused with invalidValue.
PrivateBetaJobTurn readTurn(const Json& object) {
    const auto turn = PrivateBetaJobTurns::fromRawValue(requireText(object, "turn"));
    require(turn.has_value());
    return *turn;
}

// Both counts must read as wire integers, and EngineProgress::make must accept the pair. Otherwise
// the result is invalidValue, as the tests show for a zero total, completed above total and 10,001
// total units.
EngineProgress readUnits(const Json& object) {
    const auto completed = operationWireInt(member(object, "completedUnits"));
    const auto total = operationWireInt(member(object, "totalUnits"));
    require(completed && total);
    auto progress = EngineProgress::make(*completed, *total, {});
    require(progress.has_value());
    return std::move(*progress);
}

// The units case breaks out of the switch so that every path, including an unlisted enumerator,
// ends in a return.
PrivateBetaInferenceUpdate readUpdate(ProgressKind kind, const Json& object) {
    switch (kind) {
        case ProgressKind::computerBusy:
            return {
                PrivateBetaInferenceUpdate::ComputerBusy{requireBoolean(object, "computerBusy")}};
        case ProgressKind::openRouterLine:
            return {PrivateBetaInferenceUpdate::OpenRouterLine{
                requireBoolean(object, "openRouterLine")}};
        case ProgressKind::turn:
            return {readTurn(object)};
        case ProgressKind::modelHold:
            return {PrivateBetaInferenceUpdate::ModelHold{readHold(object)}};
        case ProgressKind::lines:
            return {readLines(object)};
        case ProgressKind::units:
            break;
    }
    return {readUnits(object)};
}

// Adds the update's members to a document; answers the document's size limit.
struct UpdateWriter {
    Json& object;

    std::size_t operator()(const EngineProgress& progress) const {
        object["completedUnits"] = progress.completed();
        object["totalUnits"] = progress.total();
        return inferenceDocumentMaximumBytes;
    }
    std::size_t operator()(const PrivateBetaSealedLines& lines) const {
        object["linesCompleted"] = lines.completed();
        object["linesNonce"] = base64Encode(lines.nonce());
        object["linesCiphertext"] = base64Encode(lines.ciphertext());
        return PrivateBetaInferenceProgressDescriptor::maximumLinesDescriptorBytes;
    }
    std::size_t operator()(const PrivateBetaInferenceUpdate::ComputerBusy& busy) const {
        object["computerBusy"] = busy.busy;
        return inferenceDocumentMaximumBytes;
    }
    std::size_t operator()(const PrivateBetaInferenceUpdate::OpenRouterLine& line) const {
        object["openRouterLine"] = line.waiting;
        return inferenceDocumentMaximumBytes;
    }
    std::size_t operator()(PrivateBetaJobTurn turn) const {
        object["turn"] = PrivateBetaJobTurns::rawValue(turn);
        return inferenceDocumentMaximumBytes;
    }
    std::size_t operator()(const PrivateBetaInferenceUpdate::ModelHold& hold) const {
        // A nullopt hold writes the "released" word, which readHold reads back as nullopt.
        object["modelHold"] = PrivateBetaModelHold::word(hold.hold);
        return inferenceDocumentMaximumBytes;
    }
};

}  // namespace

Json inferenceDecode(std::string_view bytes, const KeySet& keys, std::size_t maximumBytes) {
    Json object = strictObject(bytes, maximumBytes);
    require(hasExactKeys(object, keys));
    return object;
}

// The checks here are the only checks decode relies on for the identifier and digest formats.
PrivateBetaInferenceJobDescriptor::PrivateBetaInferenceJobDescriptor(std::string requestID,
                                                                     std::string manifestSHA256)
    : requestID_(std::move(requestID)), manifestSHA256_(std::move(manifestSHA256)) {
    requireRequestID(requestID_);
    require(isDigest(manifestSHA256_));
}

std::string PrivateBetaInferenceJobDescriptor::encode() const {
    Json object = documentFor(requestID_);
    object["manifestSha256"] = manifestSHA256_;
    return written(object, inferenceDocumentMaximumBytes);
}

PrivateBetaInferenceJobDescriptor PrivateBetaInferenceJobDescriptor::decode(
    std::string_view bytes) {
    static const KeySet keys = {"version", "requestId", "manifestSha256"};
    const Json object = inferenceDecode(bytes, keys, inferenceDocumentMaximumBytes);
    // requireDocumentText checks the version and that requestId is text. The constructor then
    // checks the formats of the identifier and the digest.
    return PrivateBetaInferenceJobDescriptor(requireDocumentText(object, "requestId"),
                                             requireText(object, "manifestSha256"));
}

PrivateBetaInferenceResultDescriptor::PrivateBetaInferenceResultDescriptor(
    std::string requestID, std::string manifestSHA256, std::string ciphertextSHA256)
    : requestID_(std::move(requestID)),
      manifestSHA256_(std::move(manifestSHA256)),
      ciphertextSHA256_(std::move(ciphertextSHA256)) {
    requireRequestID(requestID_);
    require(isDigest(manifestSHA256_) && isDigest(ciphertextSHA256_));
}

std::string PrivateBetaInferenceResultDescriptor::encode() const {
    Json object = documentFor(requestID_);
    object["manifestSha256"] = manifestSHA256_;
    object["ciphertextSha256"] = ciphertextSHA256_;
    return written(object, inferenceDocumentMaximumBytes);
}

PrivateBetaInferenceResultDescriptor PrivateBetaInferenceResultDescriptor::decode(
    std::string_view bytes) {
    static const KeySet keys = {"version", "requestId", "manifestSha256", "ciphertextSha256"};
    const Json object = inferenceDecode(bytes, keys, inferenceDocumentMaximumBytes);
    return PrivateBetaInferenceResultDescriptor(requireDocumentText(object, "requestId"),
                                                requireText(object, "manifestSha256"),
                                                requireText(object, "ciphertextSha256"));
}

PrivateBetaInferenceProgressDescriptor::PrivateBetaInferenceProgressDescriptor(
    std::string requestID, PrivateBetaInferenceUpdate update)
    : requestID_(std::move(requestID)), update_(std::move(update)) {
    requireRequestID(requestID_);
}

PrivateBetaInferenceProgressDescriptor::PrivateBetaInferenceProgressDescriptor(
    std::string requestID, EngineProgress progress)
    : PrivateBetaInferenceProgressDescriptor(std::move(requestID),
                                             PrivateBetaInferenceUpdate{std::move(progress)}) {}

std::string PrivateBetaInferenceProgressDescriptor::encode() const {
    Json object = documentFor(requestID_);
    // std::visit picks the overload for the stored update, and that overload decides the limit for
    // the whole document.
    const std::size_t maximumBytes = std::visit(UpdateWriter{object}, update_.value);
    return written(object, maximumBytes);
}

PrivateBetaInferenceProgressDescriptor PrivateBetaInferenceProgressDescriptor::decode(
    std::string_view bytes) {
    // One parse under the largest limit; each key set then holds to its own limit, so every
    // document is answered as the reader of its key set alone would answer it.
    Json object = strictObject(bytes, maximumLinesDescriptorBytes);
    const ProgressShape* found = nullptr;
    for (const auto& shape : progressShapes()) {
        if (hasExactKeys(object, shape.keys)) {
            found = &shape;
            break;
        }
    }
    // The parse in strictObject allowed the lines limit. Here the size is checked again against
    // the matched kind's own limit, so a 1,025-byte busy report parses but is refused, while a
    // 1,025-byte lines report passes.
    require(found != nullptr && bytes.size() <= found->maximumBytes);
    require(requireText(object, "version") == PrivateBetaInferenceXPCContract::version);
    // This only proves that requestId is text, so that takenText is sound. Its format is checked
    // by the constructor after the update has been read, which means a bad update's own error is
    // reported first.
    requireText(object, "requestId");
    auto update = readUpdate(found->kind, object);
    // The identifier is moved out of the object instead of copied, which matters little here but
    // avoids a second allocation.
    return PrivateBetaInferenceProgressDescriptor(takenText(object, "requestId"),
                                                  std::move(update));
}

}  // namespace kavri
