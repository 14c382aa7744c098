/*
 * Derives every folder path from the root, then makes each owner-only folder where nothing stands,
 * restricts it and verifies it, stopping at the first failure. The default root is the user's data
 * home joined with the application folder name.
 */
#include "backend/host/CompanionApplicationSupportLayout.hpp"

#include <sys/stat.h>

#include "backend/host/CompanionHost.hpp"
#include "platform/system/UserFolders.hpp"

namespace kavri {

namespace {

// Whether anything stands at the path (a symbolic link counts, whatever it points to).
bool entryExists(const std::filesystem::path& path) {
    // lstat does not follow links, so a dangling symbolic link counts as present and is not
    // created over; the later checks judge it.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

CompanionApplicationSupportLayout::CompanionApplicationSupportLayout(
    const std::filesystem::path& rootFolder,
    const std::optional<std::filesystem::path>& modelsFolder)
    : root(rootFolder),
      runtime(rootFolder / "Runtime"),
      models(modelsFolder.value_or(rootFolder / "Runtime" / "Models")),
      sealedJobs(rootFolder / "SealedJobs"),
      state(rootFolder / "State"),
      recordings(rootFolder / "Recordings") {
    const auto primitives = CompanionHost::primitives();
    // The root comes first in the list, so it exists before any folder beneath it is made; models
    // is left out of the list.
    for (const auto* folder : {&root, &runtime, &sealedJobs, &state, &recordings}) {
        if (!entryExists(*folder)) primitives->createOwnerOnlyDirectory(*folder, true);
        // Restricting runs even on folders that already existed, before the owner-only check.
        primitives->restrictToOwner(*folder);
        primitives->requireOwnerOnly(*folder, true);
    }
}

std::optional<std::filesystem::path> CompanionApplicationSupportLayout::defaultRoot() {
    const auto dataHome = UserFolders::dataHome();
    // Without a known data home there is no default root.
    if (!dataHome) return std::nullopt;
    return *dataHome / applicationFolderName;
}

}  // namespace kavri
