#pragma once
// Why a "result.sealed" already stored for an operation cannot be given to the phone as its
// answer. The file is left as it is; the job fails with this error. A plain value; any thread.

#include <cstdint>
#include <optional>

#include "platform/errors/KavriError.hpp"

namespace kavri {

class StoredResultUnreadable : public KavriError {
  public:
    enum class Case { notAResultRecord, anotherOperation };

    // A file of bytes bytes over 22 MiB or not a JSON object.
    static StoredResultUnreadable notAResultRecord(std::int64_t bytes);
    // A record that does not answer this request and manifest.
    static StoredResultUnreadable anotherOperation();

    Case kind() const noexcept { return kind_; }
    // The stored file's size, for notAResultRecord.
    const std::optional<std::int64_t>& bytes() const noexcept { return bytes_; }
    bool operator==(const StoredResultUnreadable& other) const {
        return kind_ == other.kind_ && bytes_ == other.bytes_;
    }

  private:
    StoredResultUnreadable(Case kind, std::optional<std::int64_t> bytes);

    Case kind_;
    std::optional<std::int64_t> bytes_;
};

}  // namespace kavri
