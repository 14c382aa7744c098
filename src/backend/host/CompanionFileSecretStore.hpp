#pragma once
// The companion's own secret store on Linux: one owner-only (0600) file per item in an
// owner-only (0700) folder, each file named by the lower-case hexadecimal form of the item's
// name and replaced atomically. It is no encrypted keyring: the secrets are as safe as the
// user's account and data folder. Keeps no state besides the folder; any thread.

#include <filesystem>
#include <string>
#include <vector>

#include "backend/host/CompanionSecretStoring.hpp"
#include "platform/system/AtomicFileWriter.hpp"

namespace kavri {

class CompanionFileSecretStore final : public CompanionSecretStoring {
  public:
    // Items are at most this large; a larger write is refused and a larger file reads as
    // damaged.
    static constexpr std::size_t maximumItemBytes = 65'536;
    // Names of 1 to 120 bytes: the file name is twice as long, and its temporary file longer still.
    static constexpr std::size_t maximumNameBytes = 120;

    // Creates the folder (and its parents) 0700 when missing, then requires it owner-only.
    // beforeReplace, when given, runs on each write's temporary file (the item's bytes, flushed
    // and owner-only) just before it takes the item's name: a test build's seam. Throws
    // CompanionBackendError::invalidOwnerOnlyState or SystemError.
    explicit CompanionFileSecretStore(std::filesystem::path folder,
                                      AtomicFileWriter::Step beforeReplace = {});

    // The folder every program of the companion keeps its secrets in: "Secrets" in the
    // application-support root. Touches no file.
    static std::filesystem::path standardFolder(
        const std::filesystem::path& applicationSupportRoot) {
        return applicationSupportRoot / "Secrets";
    }

    // Every operation throws CompanionBackendError::invalidCredential for an empty or too long
    // name, invalidOwnerOnlyState when the folder or the item's file is not owner-only (or the
    // file is larger than maximumItemBytes), SystemError when the system refuses.
    std::optional<std::vector<std::uint8_t>> read(const std::string& name) override;
    void write(const std::string& name, const std::vector<std::uint8_t>& bytes) override;
    // Removing a missing item is no failure.
    void remove(const std::string& name) override;

    // Deletes the temporary files, each a hidden copy of a secret, that writes of these items
    // ended by a kill before their rename left in the folder. Only for items that no other
    // program writes meanwhile (a program's own, under its instance lock): a running write's
    // temporary file would go too. Names that no item may have are skipped; what cannot be
    // deleted stays for the next call. Never throws.
    void removeAbandonedWrites(const std::vector<std::string>& names) const noexcept;

  private:
    std::filesystem::path itemFile(const std::string& name) const;

    std::filesystem::path folder_;
    AtomicFileWriter::Step beforeReplace_;
};

}  // namespace kavri
