#pragma once
// The companion's application-support folder tree. Building a layout makes (when missing),
// restricts and verifies the owner-only folders: the root, "Runtime", "SealedJobs", "State" and
// "Recordings". The models folder ("Runtime/Models" unless the caller gives another) may lie
// elsewhere and is neither created nor restricted.

#include <filesystem>
#include <optional>

namespace kavri {

struct CompanionApplicationSupportLayout {
    static constexpr const char* applicationFolderName = "kavri";

    std::filesystem::path root;
    std::filesystem::path runtime;
    std::filesystem::path models;
    std::filesystem::path sealedJobs;
    std::filesystem::path state;
    std::filesystem::path recordings;

    // Lays out the tree through the process-wide host primitives; throws the first failure
    // (CompanionBackendError::invalidOwnerOnlyState for a folder that is not owner-only, a file
    // where a folder belongs or a folder of another user; SystemError for the system's own).
    explicit CompanionApplicationSupportLayout(
        const std::filesystem::path& root,
        const std::optional<std::filesystem::path>& models = std::nullopt);

    // Paths inside "Runtime" that the layout names but neither creates nor checks.
    std::filesystem::path imports() const { return runtime / "Imports"; }
    std::filesystem::path exports() const { return runtime / "Exports"; }

    // This user's application-support root: $XDG_DATA_HOME (or ~/.local/share) / "kavri"; none
    // when no home folder is known.
    static std::optional<std::filesystem::path> defaultRoot();
};

}  // namespace kavri
