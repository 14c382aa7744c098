/*
 * Keeps items in a map keyed by name, and every read, write and remove holds the one mutex. A
 * write replaces an earlier item, and removing a missing name does nothing.
 */
#include "backend/host/CompanionMemorySecretStore.hpp"

namespace kavri {

std::optional<std::vector<std::uint8_t>> CompanionMemorySecretStore::read(const std::string& name) {
    MutexLock guard(lock_);
    const auto found = items_.find(name);
    if (found == items_.end()) return std::nullopt;
    return found->second;
}

void CompanionMemorySecretStore::write(const std::string& name,
                                       const std::vector<std::uint8_t>& bytes) {
    MutexLock guard(lock_);
    items_[name] = bytes;
}

void CompanionMemorySecretStore::remove(const std::string& name) {
    MutexLock guard(lock_);
    items_.erase(name);
}

}  // namespace kavri
