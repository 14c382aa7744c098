/*
 * Turns the opened plaintext of a notes request into an immutable value holding its run, and
 * writes it back as JSON. The constructor leaves every check to runOf, so any constructed object
 * holds a run that passed the stage, size, key and schema checks. json() rebuilds the same two-key
 * object.
 */
#include "backend/jobs/PrivateBetaOutlineRequest.hpp"

#include <nlohmann/json.hpp>

#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/OperationRecordReading.hpp"
#include "backend/protocol/PrivateBetaOperationRequest.hpp"

namespace kavri {

using namespace operationrecord;

namespace {

OutlineRun runOf(std::string_view plaintext, const PrivateBetaOperationRequest& request) {
    static const KeySet keys = {"schema", "run"};
    // Stage and size are checked before decoding, so a plaintext that is too large or belongs to
    // another stage is never parsed.
    require(request.stage() == PrivateBetaOperationStage::writeOutline &&
            plaintext.size() <= PrivateBetaOutlineRequest::maximumPlaintextBytes);
    const Json object = StrictOperationJSON::decode(plaintext);
    require(hasExactKeys(object, keys));
    require(requireText(object, "schema") == PrivateBetaOutlineRequest::schema);
    return OutlineRun(*member(object, "run"));
}

}  // namespace

PrivateBetaOutlineRequest::PrivateBetaOutlineRequest(std::string_view plaintext,
                                                     const PrivateBetaOperationRequest& request)
    : run_(runOf(plaintext, request)) {}

Json PrivateBetaOutlineRequest::json() const {
    Json object = Json::object();
    object["schema"] = schema;
    object["run"] = run_.json();
    return object;
}

}  // namespace kavri
