/*
 * Checks for the pending-deletion file under the root given at construction, and refuses while it
 * exists.
 */
#include "backend/host/PersonDataDeletionMark.hpp"

#include <string>
#include <system_error>

#include "logging/KavriLog.hpp"

namespace kavri {

PersonDataDeletionMark::PersonDataDeletionMark(const std::filesystem::path& root)
    : file_(root / fileName) {}

bool PersonDataDeletionMark::stands() const noexcept {
    std::error_code failed;
    // The error code swallows any failure, so an entry that cannot be examined counts as absent.
    return std::filesystem::exists(file_, failed);
}

bool PersonDataDeletionMark::refuses(std::string_view area, std::string_view what) const {
    if (!stands()) return false;
    KavriLog::warning(
        area, std::string(what) + " not kept while a deletion of the person's data is unfinished");
    return true;
}

}  // namespace kavri
