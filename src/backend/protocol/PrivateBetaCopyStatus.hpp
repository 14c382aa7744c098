#pragma once
// The payload of "mobile_copy_status": the phone's status of a recording copy, with a sequence
// number, how many copies are queued after it and, optionally, the copy's name in sealed form
// (not opened here). An immutable value, safe to share between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/Json.hpp"

namespace kavri {

class PrivateBetaCopyStatus {
  public:
    // Exclusive bound of sequence.
    static constexpr std::int64_t maximumSequence = 1'024;
    // Inclusive bound of queuedAfter.
    static constexpr std::int64_t maximumQueuedAfter = 100'000;
    // The longest name in bytes; its sealed form adds the 16-byte tag.
    static constexpr std::size_t maximumNameBytes = 320;

    // requestID and recordingID 32 lower-case hexadecimal digits; 0 <= sequence < 1,024;
    // 0 <= queuedAfter <= 100,000; the name both absent or both present, nameNonce then a
    // copy-name nonce and nameCiphertext 17 to 336 bytes. Throws PrivateBetaOperationWireError
    // invalidMessage.
    PrivateBetaCopyStatus(std::string requestID, std::string recordingID, std::int64_t sequence,
                          std::int64_t queuedAfter,
                          std::optional<std::vector<std::uint8_t>> nameNonce,
                          std::optional<std::vector<std::uint8_t>> nameCiphertext);
    // Reads an object with exactly "requestId", "recordingId", "sequence", "queuedAfter" and,
    // when either is present, both "nameNonce" and "nameCiphertext" (canonical base64 of 12 and
    // of 17 to 336 bytes); checks as above. Throws invalidMessage.
    explicit PrivateBetaCopyStatus(const Json& json);

    // The payload object; the name members only when the name is present.
    Json json() const;

    const std::string& requestID() const noexcept { return requestID_; }
    const std::string& recordingID() const noexcept { return recordingID_; }
    std::int64_t sequence() const noexcept { return sequence_; }
    std::int64_t queuedAfter() const noexcept { return queuedAfter_; }
    const std::optional<std::vector<std::uint8_t>>& nameNonce() const noexcept {
        return nameNonce_;
    }
    const std::optional<std::vector<std::uint8_t>>& nameCiphertext() const noexcept {
        return nameCiphertext_;
    }

    bool operator==(const PrivateBetaCopyStatus&) const = default;

  private:
    void check() const;

    std::string requestID_;
    std::string recordingID_;
    std::int64_t sequence_ = 0;
    std::int64_t queuedAfter_ = 0;
    std::optional<std::vector<std::uint8_t>> nameNonce_;
    std::optional<std::vector<std::uint8_t>> nameCiphertext_;
};

}  // namespace kavri
