#pragma once
// A secret store that keeps its items in memory only: for tests and for a program run that must
// leave nothing behind. Any thread.

#include <map>

#include "backend/host/CompanionSecretStoring.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

class CompanionMemorySecretStore final : public CompanionSecretStoring {
  public:
    // Never throw (but for memory).
    std::optional<std::vector<std::uint8_t>> read(const std::string& name) override;
    void write(const std::string& name, const std::vector<std::uint8_t>& bytes) override;
    void remove(const std::string& name) override;

  private:
    Mutex lock_;
    std::map<std::string, std::vector<std::uint8_t>> items_ GUARDED_BY(lock_);
};

}  // namespace kavri
