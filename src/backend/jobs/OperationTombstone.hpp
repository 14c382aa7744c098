#pragma once
// The tombstone of a request whose result was sealed, kept in the store's "finished" folder
// under the request's identifier: the request's expiry, its manifest's digest, the ciphertext
// digest of its one result, and whether that result was ever placed as "result.sealed" (and so
// may have left the computer). Internal to the operation store; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/protocol/PrivateBetaOperationRequest.hpp"
#include "platform/time/UtcMilliseconds.hpp"

namespace kavri::operationstore {

struct OperationTombstone {
    std::string manifestSHA256;
    std::string resultCiphertextSHA256;
    UtcMilliseconds expiresAt;
    // A tombstone written before results were marked has no such member: whether its result
    // left is unknown, so it counts as placed.
    bool resultPlaced = true;

    // The record bytes of a tombstone of request.
    static std::string record(const PrivateBetaOperationRequest& request,
                              std::string_view manifestSHA256,
                              std::string_view resultCiphertextSHA256, bool resultPlaced);
    static std::string record(std::string_view requestID, UtcMilliseconds expiresAt,
                              std::string_view manifestSHA256,
                              std::string_view resultCiphertextSHA256, bool resultPlaced);

    // The tombstone stored at file; none when nothing is there. Throws
    // PrivateBetaOperationError::invalidValue when what is there is no readable tombstone (not
    // an owner-only file, too large, not a tombstone's object), the JSON reader's error when it
    // is no JSON, SystemError when it cannot be read.
    static std::optional<OperationTombstone> read(const std::filesystem::path& file);
};

}  // namespace kavri::operationstore
