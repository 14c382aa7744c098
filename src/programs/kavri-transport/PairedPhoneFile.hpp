#pragma once
// The paired phone kept in "paired-phone.v1.json" of the state folder (owner-only, replaced
// atomically). Takes no lock: one transport program writes it. Any thread.

#include <filesystem>
#include <optional>
#include <string_view>

#include "backend/pairing/PairedPhone.hpp"

namespace kavri {

class PairedPhoneFile {
  public:
    static constexpr std::string_view filename = "paired-phone.v1.json";

    explicit PairedPhoneFile(std::filesystem::path stateFolder);

    // The kept phone; none when no phone is paired, or (with a warning, area "pairing") when
    // the file cannot be read as one. Never throws.
    std::optional<PairedPhone> load() const noexcept;
    // Keeps the phone in place of any other. Throws SystemError or
    // CompanionBackendError::invalidOwnerOnlyState.
    void save(const PairedPhone& phone) const;
    // Forgets the phone; true when a record was there, false for a missing file. Throws
    // SystemError.
    bool remove() const;

  private:
    std::filesystem::path file_;
};

}  // namespace kavri
