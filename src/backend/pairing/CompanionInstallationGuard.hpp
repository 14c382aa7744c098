#pragma once
// Installation trust: a pairing belongs to one installation on one computer. The guard compares
// a random 32-byte installation token kept in the secret store with the same token kept raw in a
// mark file beside the companion's state; when they differ (a new installation, a restored
// backup, a copy to another computer) it has the caller forget all pairing state and lays down
// a fresh token in both places. Keeps no state between checks; any thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "backend/host/CompanionEntropy.hpp"
#include "backend/host/CompanionSecretStoring.hpp"

namespace kavri {

class CompanionInstallationGuard {
  public:
    static constexpr std::string_view tokenName =
        "dk.ulvmarkhaven.kavri.desktop.installation-token.v1";
    static constexpr std::string_view markFileName = "installation-token.v1.mark";
    static constexpr std::size_t tokenBytes = 32;

    enum class Outcome {
        kept,      // token and mark agree; nothing changed
        renewed,   // they did not; pairing state forgotten, a new token in both places
        deferred,  // the check did not finish; it runs again at the next start
    };

    // mark: gives the mark file's location (its name is markFileName); may throw.
    CompanionInstallationGuard(std::shared_ptr<CompanionSecretStoring> secrets,
                               std::function<std::filesystem::path()> mark,
                               std::shared_ptr<CompanionEntropy> entropy);

    // Compares token and mark; on a mismatch logs (info, "pairing") "this installation is new or
    // restored; its pairing starts again", runs forget before any new token is drawn, then
    // writes the new token to the store and, atomically and owner-only, to the mark file. Any
    // failure on the way (forget's included) is logged as the warning "the installation check
    // did not finish and runs again next time" and answers deferred; what was done stays done.
    // Never throws.
    Outcome check(const std::function<void()>& forget) const noexcept;

  private:
    Outcome compareAndRenew(const std::function<void()>& forget) const;

    std::shared_ptr<CompanionSecretStoring> secrets_;
    std::function<std::filesystem::path()> mark_;
    std::shared_ptr<CompanionEntropy> entropy_;
};

// A secret store that binds each item to this machine: it stores the machine tag's bytes
// followed directly by the secret, and an item that does not begin with the current tag (one
// written on another machine) reads as absent. Refuses nothing itself; any thread the wrapped
// store allows.
class InstallationBoundSecrets final : public CompanionSecretStoring {
  public:
    // tag: gives the machine tag's bytes (CompanionMachineIdentity::systemTagBytes); may throw.
    InstallationBoundSecrets(std::shared_ptr<CompanionSecretStoring> secrets,
                             std::function<std::vector<std::uint8_t>()> tag);

    // The bytes after the tag when the item is longer than the tag and begins with it; absent
    // otherwise. Errors of the tag and of the wrapped store pass on.
    std::optional<std::vector<std::uint8_t>> read(const std::string& name) override;
    // Stores tag and secret under the name. Errors of the tag and of the store pass on.
    void write(const std::string& name, const std::vector<std::uint8_t>& bytes) override;
    // Removes the item whatever tag it carries. The store's errors pass on.
    void remove(const std::string& name) override;

  private:
    std::shared_ptr<CompanionSecretStoring> secrets_;
    std::function<std::vector<std::uint8_t>()> tag_;
};

}  // namespace kavri
