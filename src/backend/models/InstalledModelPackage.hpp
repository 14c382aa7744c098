#pragma once
// One catalog package in its folder under the models root: whether it is installed, whether its
// files still match the catalog's sizes and SHA-256 digests, the paths of its checked files, its
// manifest and its removal. The model installer (ModelPackageInstaller) lays the files into a
// folder and then calls writeManifest.
//
// A passed check is remembered at three levels, each tied to the files as they lie on disk: a
// fingerprint in this process, a "verified-stamp" file beside the model (trusted only when the
// package folder and the file are the effective user's and writable by nobody else), and a kept
// check in the state folder's "model-checks" folder (once keepChecks was called; a folder made
// for it is owner-only whatever the umask). A full check reads every byte and runs only when none
// of them vouches for the files.
//
// A value record; every operation may be called from any thread. The process-wide fingerprints
// and kept folder sit behind their own locks, each held for a look-up or an update only.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "backend/models/ModelCatalog.hpp"
#include "backend/models/TranscriptionEngineAvailability.hpp"
#include "platform/errors/KavriError.hpp"

namespace kavri {

class InstalledModelPackage {
  public:
    using Names = std::set<std::string, std::less<>>;

    // How a check fails; the description is the sentence reason() gives.
    class CheckFailure : public KavriError {
      public:
        enum class Case { size, digest, manifest };

        // found: the file's size; none when the file or its size cannot be read. The sentence
        // is "<file> is missing" or "<file> is <found> bytes, the catalog says <expected>", the
        // sizes in plain decimal ("46250196").
        static CheckFailure size(std::string file, std::optional<std::int64_t> found,
                                 std::int64_t expected);
        static CheckFailure digest(std::string file);
        static CheckFailure manifest();

        Case kind() const noexcept { return kind_; }
        const std::string& file() const noexcept { return file_; }
        const std::optional<std::int64_t>& found() const noexcept { return found_; }
        // The catalog's size of a size failure; 0 for the other cases.
        std::int64_t expected() const noexcept { return expected_; }

      private:
        CheckFailure(Case kind, std::string file, std::optional<std::int64_t> found,
                     std::int64_t expected, std::string sentence);
        Case kind_;
        std::string file_;
        std::optional<std::int64_t> found_;
        std::int64_t expected_;
    };

    static constexpr std::string_view manifestVersion = "kavri.model-package.v1";
    static constexpr std::string_view manifestName = "manifest.json";
    static constexpr std::string_view stampName = "verified-stamp";
    static constexpr std::size_t largestManifest = 16384;
    static constexpr std::size_t readPiece = 4194304;  // whole-file hashing reads this much at once
    static constexpr std::int64_t sampleBytes = 65536;
    static constexpr std::int64_t spanPieces = 64;

    // The package of entry under the models root; touches no file.
    InstalledModelPackage(const std::filesystem::path& root, ModelCatalog::Entry entry);

    const ModelCatalog::Entry& entry() const noexcept { return entry_; }
    // The root joined with the backend id, every ":" and then every "/" made "_".
    const std::filesystem::path& directory() const noexcept { return directory_; }

    // notInstalled without "manifest.json"; installed when verify passes; failed (and one
    // warning, which writes a size failure's sizes with grouped digits) otherwise. Never throws.
    TranscriptionEngineAvailability state() const noexcept;
    // The path of the catalog file named exactly name, once the package passes verify with no
    // names already hashed. Throws the check's failure, or CompanionBackendError
    // transcriptionBackendUnavailable for a name the entry does not list.
    std::filesystem::path verifiedFile(std::string_view name) const;
    // Writes "manifest.json" (built from the catalog entry) into the existing package folder,
    // atomically, then runs verify(hashed). Throws a write error or the check's failure.
    void writeManifest(const Names& hashed) const;
    // Deletes the package folder when it exists, the package's kept check (when a kept folder is
    // set) and the folder's fingerprint. Throws SystemError when the folder cannot be deleted.
    void remove() const;

    // Sets the process-wide folder of kept checks, replacing any earlier one; none: kept checks
    // are neither read nor written. For program start-up (and tests).
    static void keepChecks(std::optional<std::filesystem::path> folder);
    // The "model-checks" folder of a state folder.
    static std::filesystem::path keptChecksFolder(const std::filesystem::path& stateFolder);
    // Forgets every fingerprint, as a fresh process starts (tests stand in for a new process).
    static void forgetFingerprints();

    // Passes by the fingerprint, the trusted stamp file or the kept check, else by a full check
    // whose pass is then recorded. Throws CheckFailure, SystemError or JsonDecodingError.
    void verify(const Names& hashed) const;
    // Reads the manifest and every file: sizes, then digests of files not named in hashed.
    // Throws CheckFailure, SystemError (a read error) or JsonDecodingError (not JSON).
    void verifyFully(const Names& hashed) const;

    // The stamp: the stamp parts of "manifest.json" and of every catalog file, joined with "|";
    // none when any of them cannot be examined or read.
    std::optional<std::string> fileStamp() const;
    // The text of "verified-stamp" for a stamp: the stamp, then name + ":" + catalog digest per
    // file, joined with "|".
    std::string record(std::string_view stamp) const;
    // "content-v1", the backend id, the manifest's SHA-256 and per file name:size:digest:span
    // digest, joined with "|"; none when the manifest is unreadable or too large, or a file
    // cannot be examined or read.
    std::optional<std::string> contentIdentity() const;

    // name ":" size ":" modification time (shortest round-trip decimal, ".0" when whole) ":"
    // sample digest; none when the file cannot be examined or read. Never throws but for lack
    // of memory.
    static std::optional<std::string> stampPart(std::string_view name,
                                                const std::filesystem::path& file);
    // SHA-256 of the whole file, in lower-case hexadecimal. Throws SystemError.
    static std::string sha256(const std::filesystem::path& file);
    // Of the first 64 KiB and, above 64 KiB, up to 64 KiB more from offset 64 KiB (size at most
    // 128 KiB) or from size - 64 KiB. Throws SystemError.
    static std::string sampleDigest(const std::filesystem::path& file, std::int64_t size);
    // Of the whole file up to 4 MiB; above that, of 64 pieces of up to 64 KiB spread evenly from
    // the start to the end. Throws SystemError.
    static std::string spanDigest(const std::filesystem::path& file, std::int64_t size);

    // The failure's sentence, or any other error's own description.
    static std::string reason(const std::exception& error);

  private:
    std::filesystem::path manifestPath() const;
    std::optional<std::filesystem::path> keptFile() const;
    bool stampFileVouches(const std::string& stamp) const;
    void recordPass(const std::optional<std::string>& stamp,
                    const std::optional<std::string>& identity) const;

    ModelCatalog::Entry entry_;
    std::filesystem::path directory_;
};

}  // namespace kavri
