#pragma once
// The reading pattern shared by the payload records of the operation wire: an object with
// exactly its key set, members looked up by key, windows compared in whole milliseconds, and
// every refusal one PrivateBetaOperationWireError::invalidMessage without a reason.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/protocol/OperationRecordReading.hpp"
#include "platform/json/Json.hpp"
#include "platform/time/UtcMilliseconds.hpp"

namespace kavri::wirerecord {

using operationrecord::KeySet;

// The longest validity window of a wire record, from creation to expiry.
constexpr std::chrono::milliseconds maximumLifetime{32'400'000};

// Throws PrivateBetaOperationWireError::invalidMessage.
[[noreturn]] void refuse();
void require(bool condition);

// The object's keys are exactly the given set, or a refusal.
void requireKeys(const Json& object, const KeySet& keys);
// The member as text, or a refusal.
const std::string& requireText(const Json& object, std::string_view key);
// The member as a text equal to expected, or a refusal.
void requireConstant(const Json& object, std::string_view key, std::string_view expected);
// The member as a JSON boolean (never the number 0 or 1), or a refusal.
bool requireBoolean(const Json& object, std::string_view key);
// The member as the one UTC text of a time, or a refusal.
UtcMilliseconds requireTime(const Json& object, std::string_view key);

// A request identifier: 32 lower-case hexadecimal digits, or a refusal.
void requireRequestID(std::string_view text);
// A digest or device key identifier: 64 lower-case hexadecimal digits, or a refusal.
void requireDigest(std::string_view text);
// Expiry lies after creation by at most maximumLifetime, or a refusal.
void requireLifetime(UtcMilliseconds createdAt, UtcMilliseconds expiresAt);

}  // namespace kavri::wirerecord
