/*
 * Builds the error's message from its case. anotherOperation names no size, and notAResultRecord
 * includes the stored file's size grouped for reading. The constructor hands KavriError the name,
 * domain, case number and that message.
 */
#include "backend/jobs/StoredResultUnreadable.hpp"

#include <string>

#include "logging/LoggedSizes.hpp"

namespace kavri {

namespace {

// An absent size prints as 0; only notAResultRecord supplies one.
std::string describe(StoredResultUnreadable::Case kind, std::optional<std::int64_t> bytes) {
    if (kind == StoredResultUnreadable::Case::anotherOperation) {
        return "the stored result.sealed belongs to another request or manifest";
    }
    return "the stored result.sealed (" + LoggedSizes::grouped(bytes.value_or(0)) +
           " bytes) is over 22 MiB or not a JSON object";
}

}  // namespace

// kind_ and bytes_ keep the case and size for kind(), bytes() and equality, apart from the message
// text.
StoredResultUnreadable::StoredResultUnreadable(Case kind, std::optional<std::int64_t> bytes)
    : KavriError("StoredResultUnreadable", "CompanionBackendCore.StoredResultUnreadable",
                 static_cast<int>(kind), describe(kind, bytes)),
      kind_(kind),
      bytes_(bytes) {}

StoredResultUnreadable StoredResultUnreadable::notAResultRecord(std::int64_t bytes) {
    return StoredResultUnreadable(Case::notAResultRecord, bytes);
}

StoredResultUnreadable StoredResultUnreadable::anotherOperation() {
    return StoredResultUnreadable(Case::anotherOperation, std::nullopt);
}

}  // namespace kavri
