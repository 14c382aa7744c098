/*
 * Each file operation throws invalidOwnerOnlyState without looking at its arguments, so on such a
 * host any attempt to create, restrict, check, lock or place a file fails at once; tryLock and
 * placeNew never return.
 */
#include "backend/host/UnavailableHostPrimitives.hpp"

#include "backend/host/CompanionBackendError.hpp"

namespace kavri {

// withIntermediateDirectories is ignored as well.
void UnavailableHostPrimitives::createOwnerOnlyDirectory(const std::filesystem::path&, bool) {
    throw CompanionBackendError::invalidOwnerOnlyState();
}

void UnavailableHostPrimitives::restrictToOwner(const std::filesystem::path&) {
    throw CompanionBackendError::invalidOwnerOnlyState();
}

void UnavailableHostPrimitives::requireOwnerOnly(const std::filesystem::path&, bool) {
    throw CompanionBackendError::invalidOwnerOnlyState();
}

std::unique_ptr<CompanionFileLock> UnavailableHostPrimitives::tryLock(const std::filesystem::path&,
                                                                      bool) {
    throw CompanionBackendError::invalidOwnerOnlyState();
}

bool UnavailableHostPrimitives::placeNew(const std::filesystem::path&,
                                         const std::filesystem::path&) {
    throw CompanionBackendError::invalidOwnerOnlyState();
}

}  // namespace kavri
