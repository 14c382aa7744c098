/*
 * Strict readers for operation wire messages. Each failed check throws
 * PrivateBetaOperationWireError invalidMessage rather than the record readers' invalidValue, while
 * key sets reuse operationrecord::hasExactKeys. The readers fetch members by type, base64 within
 * byte bounds, and canonical UTC times, and check that request IDs, digests and lifetimes have
 * their required form.
 */
#include "backend/protocol/OperationWireReading.hpp"

#include <nlohmann/json.hpp>

#include "backend/host/CompanionValidation.hpp"
#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/PrivateBetaOperationProtocol.hpp"
#include "platform/json/JsonMember.hpp"

namespace kavri::wirerecord {

// Ties maximumLifetime to the protocol's maximumRequestLifetime, in seconds, at compile time, so
// changing one without the other fails to build.
static_assert(std::chrono::duration<double>(maximumLifetime).count() ==
              PrivateBetaOperationProtocol::maximumRequestLifetime);

void refuse() {
    throw PrivateBetaOperationWireError::invalidMessage();
}

void require(bool condition) {
    if (!condition) refuse();
}

void requireKeys(const Json& object, const KeySet& keys) {
    require(operationrecord::hasExactKeys(object, keys));
}

const std::string& requireText(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    require(value != nullptr && value->is_string());
    return value->get_ref<const std::string&>();
}

void requireConstant(const Json& object, std::string_view key, std::string_view expected) {
    require(requireText(object, key) == expected);
}

bool requireBoolean(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    require(isJSONBoolean(value));
    // get<bool> is reached only after isJSONBoolean passed, so a non-boolean member is refused
    // with invalidMessage before conversion.
    return value->get<bool>();
}

std::int64_t requireInteger(const Json& object, std::string_view key) {
    const auto value = operationWireInt(member(object, key));
    require(value.has_value());
    return *value;
}

std::vector<std::uint8_t> requireBase64(const Json& object, std::string_view key,
                                        std::size_t minimum, std::size_t maximum) {
    // The bounds are byte counts of the decoded result; canonicalBase64 gives none for text
    // outside them or not in canonical form.
    auto bytes = canonicalBase64(member(object, key), minimum, maximum);
    require(bytes.has_value());
    return std::move(*bytes);
}

UtcMilliseconds requireTime(const Json& object, std::string_view key) {
    const auto time = PrivateBetaOperationUTC::date(requireText(object, key));
    require(time.has_value());
    return *time;
}

void requireRequestID(std::string_view text) {
    // Exactly 32 lower-case hex digits, which is 16 bytes.
    require(CompanionValidation::isLowerHex(text, 32));
}

void requireDigest(std::string_view text) {
    require(CompanionValidation::isLowerHex(text, 64));
}

void requireLifetime(UtcMilliseconds createdAt, UtcMilliseconds expiresAt) {
    // The span must be positive and at most maximumLifetime: expiresAt equal to createdAt is
    // refused, while one exactly maximumLifetime later is accepted.
    const auto span = expiresAt - createdAt;
    require(span > std::chrono::milliseconds::zero() && span <= maximumLifetime);
}

}  // namespace kavri::wirerecord
