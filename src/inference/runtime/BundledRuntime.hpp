#pragma once
// Finding the engine programs that ship beside this program, vouched for by the program
// manifest: a program is handed out only when it is an executable file, the manifest lists it
// under the revision the engine expects, and its file has the SHA-256 digest the manifest
// records. Nothing is cached: the manifest is read anew on every call. Any thread.
//
// The program manifest ("manifest.json") is a JSON object of at most 4,096 bytes with exactly
// the keys "version" ("kavri.desktop-runtime.v3") and "executables", an object from program
// file name to an entry, itself an object with exactly the text keys "revision" and "sha256"
// (64 characters). A broken entry is dropped alone; anything else broken makes the whole
// manifest malformed.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/KavriError.hpp"

namespace kavri {

// Finds an engine program file that may be run.
class RuntimeLocating {
  public:
    virtual ~RuntimeLocating() = default;
    // The program's file for the program file name and the revision the engine expects; throws
    // when the program may not be used.
    virtual std::filesystem::path executable(const std::string& named,
                                             const std::string& revision) const = 0;
};

// Why a program may not be used.
class BundledRuntimeCheck : public KavriError {
  public:
    enum class Reason {
        notExecutable,
        manifestUnreadable,
        manifestMalformed,
        notListed,
        revisionDiffers,
        digestDiffers,
    };
    static constexpr std::size_t reasonCount = 6;

    // The description is program + " failed its check: " + the reason's raw text.
    BundledRuntimeCheck(std::string program, Reason reason);

    const std::string& program() const noexcept { return program_; }
    Reason reason() const noexcept { return reason_; }
    // Read by the shared test helper that tells which case was thrown.
    Reason kind() const noexcept { return reason_; }
    using Case = Reason;

    // "not_executable", "manifest_unreadable", "manifest_malformed", "not_listed",
    // "revision_differs", "digest_differs".
    static std::string_view rawValue(Reason reason) noexcept;
    static std::optional<Reason> reasonFromRawValue(std::string_view text) noexcept;

    bool operator==(const BundledRuntimeCheck& other) const noexcept {
        return program_ == other.program_ && reason_ == other.reason_;
    }

  private:
    std::string program_;
    Reason reason_;
};

class BundledRuntime final : public RuntimeLocating {
  public:
    static constexpr std::string_view manifestVersion = "kavri.desktop-runtime.v3";
    static constexpr std::size_t manifestByteLimit = 4096;

    // One shipped program as the manifest lists it.
    struct Listed {
        std::string name;
        std::filesystem::path file;
        std::string revision;
        std::string sha256;
        bool operator==(const Listed&) const = default;
    };

    // A manifest entry: (revision, sha256).
    using Entries = std::map<std::string, std::pair<std::string, std::string>>;

    // directory: the programs folder, holding "manifest.json"; none means the folder of this
    // program's own executable, with the manifest at "Runtime/manifest.json" there.
    explicit BundledRuntime(std::optional<std::filesystem::path> directory = std::nullopt);

    // The program file (the programs folder joined with named) when it passes every check, in
    // this order: an executable regular file (notExecutable, before any manifest work), the
    // manifest read (manifestUnreadable) and parsed (manifestMalformed), the name listed
    // (notListed), the revision equal as text (revisionDiffers), the digest check of the
    // process-wide program integrity (digestDiffers). Throws BundledRuntimeCheck, or
    // PrivateBetaOperationError::invalidValue when this program's own folder cannot be found.
    std::filesystem::path executable(const std::string& named,
                                     const std::string& revision) const override;

    // The manifest's kept programs in ascending byte order of name; no file is looked at. Empty
    // when the manifest cannot be found, read or parsed. Never throws but for lack of memory.
    std::vector<Listed> listed() const;

    // The kept entries of manifest bytes; none when the manifest is malformed. Never throws but
    // for lack of memory.
    static std::optional<Entries> executables(std::string_view bytes);

  private:
    // The programs folder and the manifest file.
    std::pair<std::filesystem::path, std::filesystem::path> resolvedLocations() const;

    std::optional<std::filesystem::path> directory_;
};

}  // namespace kavri
