/*
 * Turns the phone's pull_changes plaintext into a PrivateBetaRecordingPull, or builds one from its
 * parts; both constructors end in the same check(). Reading runs in a fixed order: stage and byte
 * size, strict JSON decoding, the exact key set, the top-level types, and then the nested readers
 * for reviews, proposals, OpenRouter settings, person settings and output formats. Their own
 * errors pass through unchanged. The cross-field bounds in check() come last, so a faulty nested
 * value is reported ahead of a broken bound.
 */
#include "backend/recordings/PrivateBetaRecordingPull.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "backend/host/CompanionDeviceName.hpp"
#include "backend/host/CompanionValidation.hpp"
#include "backend/models/PrivateBetaOperationStage.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/OperationRecordReading.hpp"
#include "backend/protocol/PrivateBetaOperationRequest.hpp"
#include "platform/json/JsonMember.hpp"

namespace kavri {

namespace {

using operationrecord::hasExactKeys;
using operationrecord::KeySet;
using operationrecord::require;

// Exactly 32 lower-case hexadecimal digits; the same rule serves both the outbox and the proposal
// list identifiers.
bool isListID(std::string_view text) {
    return CompanionValidation::isLowerHex(text, 32);
}

// Callers have already required the value to be a string or null.
std::optional<std::string> optionalText(const Json& value) {
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();
}

}  // namespace

PrivateBetaRecordingPull::PrivateBetaRecordingPull(std::span<const std::uint8_t> plaintext,
                                                   const PrivateBetaOperationRequest& request) {
    // Stage and size come before decoding, so the strict reader never sees a plaintext that is
    // oversized or belongs to another stage.
    require(request.stage() == PrivateBetaOperationStage::pullChanges);
    require(plaintext.size() <= maximumBytes);
    const Json json = StrictOperationJSON::decode(
        std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
    // hasExactKeys refuses both an extra key and a missing one, so after this line every lookup
    // through at() below finds its member.
    static const KeySet keys = {"version",        "deviceName",      "outboxId",
                                "appliedThrough", "reviews",         "proposalListId",
                                "proposals",      "openRouter",      "personSettings",
                                "outputFormats",  "holdMilliseconds"};
    require(hasExactKeys(json, keys));
    const auto at = [&](std::string_view key) -> const Json& { return *member(json, key); };
    require(at("version").is_string() && at("version").get_ref<const std::string&>() == version);
    require(at("deviceName").is_string());
    require(at("outboxId").is_null() || at("outboxId").is_string());
    require(at("proposalListId").is_null() || at("proposalListId").is_string());
    // exactInt accepts an integral float such as 3.0 but not 3.5, true or "3"; the range of the
    // value is left to check().
    const auto appliedThrough = exactInt(&at("appliedThrough"));
    require(appliedThrough.has_value());
    require(at("reviews").is_array());
    require(at("proposals").is_array());
    require(at("openRouter").is_null() || at("openRouter").is_object());
    require(at("outputFormats").is_null() || at("outputFormats").is_object());
    const auto holdMilliseconds = exactInt(&at("holdMilliseconds"));
    require(holdMilliseconds.has_value());

    reviews_.reserve(at("reviews").size());
    // Each review must be an exact integer; duplicates and the range 1 to appliedThrough are
    // enforced later, in check().
    for (const Json& review : at("reviews")) {
        const auto number = exactInt(&review);
        require(number.has_value());
        reviews_.push_back(*number);
    }
    proposals_.reserve(at("proposals").size());
    for (const Json& proposal : at("proposals"))
        proposals_.push_back(PrivateBetaRecordingChange::read(proposal));
    if (at("openRouter").is_object())
        openRouter_ = PrivateBetaOpenRouterSettings::read(at("openRouter"));
    // Passed to its reader even when null or not an object; that reader's own error, such as
    // notARecord, propagates before any bound is tested.
    personSettings_ = PrivateBetaPersonSettings::read(&at("personSettings"));
    if (at("outputFormats").is_object()) outputFormats_ = OutputFormatsRecord(at("outputFormats"));

    // Plain fields are assigned only after every nested reader has succeeded.
    deviceName_ = at("deviceName").get<std::string>();
    outboxID_ = optionalText(at("outboxId"));
    appliedThrough_ = *appliedThrough;
    proposalListID_ = optionalText(at("proposalListId"));
    holdMilliseconds_ = *holdMilliseconds;
    // Runs after the nested reads, so a bad proposal, settings or formats error wins over a broken
    // bound such as a negative hold.
    check();
}

PrivateBetaRecordingPull::PrivateBetaRecordingPull(
    std::string deviceName, std::optional<std::string> outboxID, std::int64_t appliedThrough,
    std::vector<std::int64_t> reviews, std::optional<std::string> proposalListID,
    std::vector<PrivateBetaRecordingChange> proposals,
    std::optional<PrivateBetaOpenRouterSettings> openRouter,
    PrivateBetaPersonSettings personSettings, std::optional<OutputFormatsRecord> outputFormats,
    std::int64_t holdMilliseconds)
    : deviceName_(std::move(deviceName)),
      outboxID_(std::move(outboxID)),
      appliedThrough_(appliedThrough),
      reviews_(std::move(reviews)),
      proposalListID_(std::move(proposalListID)),
      proposals_(std::move(proposals)),
      openRouter_(std::move(openRouter)),
      personSettings_(std::move(personSettings)),
      outputFormats_(std::move(outputFormats)),
      holdMilliseconds_(holdMilliseconds) {
    check();
}

void PrivateBetaRecordingPull::check() const {
    require(CompanionDeviceName::isAdmitted(deviceName_));
    require(appliedThrough_ >= 0);
    // With an outbox there may be up to 256 reviews; without one, nothing can have been applied or
    // reviewed.
    if (outboxID_) {
        require(isListID(*outboxID_) && reviews_.size() <= maximumReviews);
    } else {
        require(appliedThrough_ == 0 && reviews_.empty());
    }
    // A set drops repeats, so reviews {1, 1} give a set of one against a list of two and are
    // refused.
    const std::set<std::int64_t> distinct(reviews_.begin(), reviews_.end());
    require(distinct.size() == reviews_.size());
    // Each review lies in 1 to appliedThrough; with appliedThrough 5, review 6 fails, and with
    // appliedThrough 0 every review fails.
    require(std::all_of(reviews_.begin(), reviews_.end(), [&](std::int64_t review) {
        return review >= 1 && review <= appliedThrough_;
    }));
    if (proposalListID_) {
        require(isListID(*proposalListID_) && proposals_.size() <= maximumProposals);
    } else {
        require(proposals_.empty());
    }
    // Any neighbouring pair that is not strictly increasing fails: 3, 7, 9 passes, while 3, 3 and
    // 7, 3 are refused.
    require(std::adjacent_find(proposals_.begin(), proposals_.end(),
                               [](const auto& first, const auto& second) {
                                   return first.sequence() >= second.sequence();
                               }) == proposals_.end());
    require(holdMilliseconds_ >= 0 && holdMilliseconds_ <= maximumHoldMilliseconds);
}

}  // namespace kavri
