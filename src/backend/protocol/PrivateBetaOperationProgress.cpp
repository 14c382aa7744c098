/*
 * Reads, checks and writes the progress payload the desktop sends for a running job. The JSON
 * constructor first checks the exact key set. It then reads each field and hands the results to
 * the field constructor, so both paths enforce the same rules on the request id, the units and the
 * sealed-lines pair. json() writes back only what the record carries. A record read from its own
 * json() therefore compares equal to the one that wrote it, except that the finished lines inside
 * progress are never written.
 */
#include "backend/protocol/PrivateBetaOperationProgress.hpp"

#include <nlohmann/json.hpp>

#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/OperationWireReading.hpp"
#include "backend/protocol/PrivateBetaOperationCrypto.hpp"
#include "platform/json/JsonMember.hpp"
#include "platform/text/Base64.hpp"

namespace kavri {

using namespace wirerecord;

namespace {

// One byte more than the tag, so a ciphertext that is only a tag, with nothing sealed in it, is
// refused: the tests refuse 16 bytes and accept 17.
constexpr std::size_t minimumLinesBytes = PrivateBetaOperationCrypto::tagBytes + 1;

bool isSealedLines(const std::vector<std::uint8_t>& ciphertext) {
    return ciphertext.size() >= minimumLinesBytes &&
           ciphertext.size() <= PrivateBetaOperationProgress::maximumLinesBytes;
}

// The expected key set of an object, from the keys it holds: both lines keys when either is
// there, "waitsForModel" when it is there.
KeySet progressKeys(const Json& json) {
    KeySet keys = {"requestId", "completedUnits", "totalUnits",
                   "paused",    "computerBusy",   "waitsForOpenRouter"};
    // Either lines key adds both to the expected set, so an object holding linesNonce alone fails
    // requireKeys for the missing linesCiphertext instead of being read with half the pair.
    if (member(json, "linesNonce") != nullptr || member(json, "linesCiphertext") != nullptr) {
        keys.insert({"linesNonce", "linesCiphertext"});
    }
    if (member(json, "waitsForModel") != nullptr) keys.insert("waitsForModel");
    return keys;
}

// Dereferences without a null check, so it must run after requireKeys has confirmed that both unit
// keys exist. Both null gives no progress. One null, say totalUnits null with completedUnits 3,
// fails the integer read and throws.
std::optional<EngineProgress> readUnits(const Json& json) {
    const Json& completed = *member(json, "completedUnits");
    const Json& total = *member(json, "totalUnits");
    if (completed.is_null() && total.is_null()) return std::nullopt;
    const auto completedUnits = operationWireInt(completed);
    const auto totalUnits = operationWireInt(total);
    require(completedUnits.has_value() && totalUnits.has_value());
    auto progress = EngineProgress::make(*completedUnits, *totalUnits, {});
    require(progress.has_value());
    return progress;
}

std::optional<std::vector<std::uint8_t>> readBytes(const Json& json, const char* key,
                                                   std::size_t minimum, std::size_t maximum) {
    // An absent key gives no bytes, and the constructor then decides whether the pair is complete.
    // A present key must be canonical base64 within the bounds; the caller passes nonceBytes as
    // both bounds, so the nonce must be exactly that long.
    if (member(json, key) == nullptr) return std::nullopt;
    auto bytes = canonicalBase64(member(json, key), minimum, maximum);
    require(bytes.has_value());
    return bytes;
}

}  // namespace

PrivateBetaOperationProgress::PrivateBetaOperationProgress(
    std::string requestID, std::optional<EngineProgress> progress, bool paused, bool computerBusy,
    bool waitsForOpenRouter, bool waitsForModel,
    std::optional<std::vector<std::uint8_t>> linesNonce,
    std::optional<std::vector<std::uint8_t>> linesCiphertext)
    : linesNonce_(std::move(linesNonce)),
      linesCiphertext_(std::move(linesCiphertext)),
      requestID_(std::move(requestID)),
      progress_(std::move(progress)),
      paused_(paused),
      computerBusy_(computerBusy),
      waitsForOpenRouter_(waitsForOpenRouter),
      waitsForModel_(waitsForModel) {
    requireRequestID(requestID_);
    // Having no lines is always allowed, with or without progress.
    if (!linesNonce_.has_value() && !linesCiphertext_.has_value()) return;
    // Lines also require progress, because they are opened with progress->completed(); without
    // progress there is no count to open them with.
    require(linesNonce_.has_value() && linesCiphertext_.has_value() && progress_.has_value() &&
            PrivateBetaOperationCrypto::isProvisionalLinesNonce(*linesNonce_) &&
            isSealedLines(*linesCiphertext_));
}

// Parses inside a lambda and delegates to a copy of the record it returns, so the field
// constructor's checks also run on the parsed values.
PrivateBetaOperationProgress::PrivateBetaOperationProgress(const Json& json)
    : PrivateBetaOperationProgress([&] {
          // Must come first: every later member dereference, including the ones in readUnits,
          // relies on the key set having been checked.
          requireKeys(json, progressKeys(json));
          // An absent key reads as false; the short circuit means requireBoolean only ever sees a
          // present key.
          const bool waitsForModel =
              member(json, "waitsForModel") != nullptr && requireBoolean(json, "waitsForModel");
          std::string requestID = requireText(json, "requestId");
          const bool paused = requireBoolean(json, "paused");
          const bool computerBusy = requireBoolean(json, "computerBusy");
          const bool waitsForOpenRouter = requireBoolean(json, "waitsForOpenRouter");
          auto progress = readUnits(json);
          auto nonce = readBytes(json, "linesNonce", PrivateBetaOperationCrypto::nonceBytes,
                                 PrivateBetaOperationCrypto::nonceBytes);
          auto ciphertext =
              readBytes(json, "linesCiphertext", minimumLinesBytes, maximumLinesBytes);
          return PrivateBetaOperationProgress(std::move(requestID), std::move(progress), paused,
                                              computerBusy, waitsForOpenRouter, waitsForModel,
                                              std::move(nonce), std::move(ciphertext));
      }()) {}

Json PrivateBetaOperationProgress::json() const {
    Json object = Json::object();
    object["requestId"] = requestID_;
    object["completedUnits"] = progress_ ? Json(progress_->completed()) : Json(nullptr);
    object["totalUnits"] = progress_ ? Json(progress_->total()) : Json(nullptr);
    object["paused"] = paused_;
    object["computerBusy"] = computerBusy_;
    object["waitsForOpenRouter"] = waitsForOpenRouter_;
    // Written only when true. The reader treats absence as false, so both values round-trip.
    if (waitsForModel_) object["waitsForModel"] = true;
    // The constructor keeps the two either both present or both absent, so this writes the whole
    // pair or nothing.
    if (linesNonce_ && linesCiphertext_) {
        object["linesNonce"] = base64Encode(*linesNonce_);
        object["linesCiphertext"] = base64Encode(*linesCiphertext_);
    }
    return object;
}

}  // namespace kavri
