#pragma once
// The private folders engine runs work in. A workspace is named "kavri-" + stage word + "-" +
// the pid of the service program that made it + "-" + a fresh upper-case UUID, so that a later
// start can remove the workspaces whose owner has ended. Workspaces lie on disk under the
// user's cache folder, in a root that only this user may enter. No state; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/host/CompanionHostPrimitives.hpp"

namespace kavri {

struct RuntimeWorkspaces {
    // "${XDG_CACHE_HOME:-$HOME/.cache}/kavri/workspaces", made 0700 with its missing parents
    // and checked with lstat to be this user's own folder (not a link) without group or other
    // bits. Throws SystemError (EACCES when the check fails, ENOENT when no home is known).
    static std::filesystem::path privateRoot();

    // Makes a new 0700 workspace for stage under root (made owner-only with its missing parents
    // first) and answers it. Throws SystemError, CompanionBackendError or CryptoError.
    static std::filesystem::path make(const std::filesystem::path& root, std::string_view stage);

    // The workspace name for stage, owner and uuid text.
    static std::string name(std::string_view stage, ProcessID owner, std::string_view uuid);

    // The pid that made the workspace of this folder name: the name split at every hyphen has
    // at least 8 parts, the first "kavri", the last five a UUID text, the sixth from the end a
    // decimal number of at least 1 that fits 32 bits; none otherwise.
    static std::optional<ProcessID> owner(std::string_view name);

    // Removes every workspace folder in folder whose owner no longer runs (links and plain
    // files named like workspaces stay, and what a link points at is untouched) and answers how
    // many were removed; logs a warning ("inference") when any was. Never throws.
    static int removeLeftovers(const std::filesystem::path& folder);
};

}  // namespace kavri
