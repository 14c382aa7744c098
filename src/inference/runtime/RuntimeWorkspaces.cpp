/*
 * Builds, names and cleans up per-run workspace folders under a private root. make joins a stage
 * word, this process's pid and a random UUID through name. owner reads that pid back from a folder
 * name, so removeLeftovers can tell which workspaces belong to processes that have ended.
 * privateRoot prepares the root the workspaces go under.
 */
#include "inference/runtime/RuntimeWorkspaces.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "backend/host/CompanionHost.hpp"
#include "backend/host/FileSecurity.hpp"
#include "logging/KavriLog.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/OwnerOnlyFolder.hpp"
#include "platform/system/UserFolders.hpp"
#include "platform/system/UuidText.hpp"

namespace kavri {

namespace {

// The first hyphen part every workspace name must have; it is compared case-sensitively, so
// "Kavri-..." is no workspace.
constexpr std::string_view prefix = "kavri";
// A UUID text splits into five hyphen parts, so the pid is always the sixth part from the end,
// whatever hyphens the stage holds.
constexpr std::size_t uuidParts = 5;
// Prefix, stage, pid and the five UUID parts give 1 + 1 + 1 + 5; "kavri--4242-" + UUID reaches 8
// with an empty stage.
constexpr std::size_t leastParts = 8;

// Splits at every hyphen and keeps empty parts, as views into name: "a--b" gives "a", "", "b", and
// an empty name gives one empty part. The last part is taken with a length of npos - start, which
// substr cuts to the rest.
std::vector<std::string_view> hyphenParts(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto hyphen = name.find('-', start);
        parts.push_back(name.substr(start, hyphen - start));
        if (hyphen == std::string_view::npos) return parts;
        start = hyphen + 1;
    }
}

// A decimal number of at least 1 that fits a signed 32-bit value; digits only.
std::optional<ProcessID> ownerNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    ProcessID number = 0;
    // from_chars reports a value too large for ProcessID as a failure, so "2147483648" is refused;
    // the digit loop before it has already refused signs such as "+42".
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (failure != std::errc() || end != text.data() + text.size() || number < 1) {
        return std::nullopt;
    }
    return number;
}

}  // namespace

std::filesystem::path RuntimeWorkspaces::privateRoot() {
    const auto cache = UserFolders::cacheHome();
    if (!cache) throw SystemError("find the workspace folder", ENOENT);
    const auto root = *cache / "kavri" / "workspaces";
    // The parent folder is made owner-only, with its missing parents, before requireRuntime checks
    // the root itself and answers it.
    OwnerOnlyFolder::make(root.parent_path(), true);
    return OwnerOnlyFolder::requireRuntime(root);
}

std::filesystem::path RuntimeWorkspaces::make(const std::filesystem::path& root,
                                              std::string_view stage) {
    // Each workspace carries this process's pid so a later start can tell from the name alone
    // whether its maker still runs; the UUID keeps two workspaces of the same stage apart.
    const auto folder = root / name(stage, static_cast<ProcessID>(::getpid()), randomUuidText());
    FileSecurity::createOwnerOnlyDirectory(folder, true);
    return folder;
}

std::string RuntimeWorkspaces::name(std::string_view stage, ProcessID owner,
                                    std::string_view uuid) {
    std::string text(prefix);
    text.append("-").append(stage).append("-").append(std::to_string(owner)).append("-");
    return text.append(uuid);
}

std::optional<ProcessID> RuntimeWorkspaces::owner(std::string_view name) {
    const auto parts = hyphenParts(name);
    if (parts.size() < leastParts || parts.front() != prefix) return std::nullopt;
    // The parts are views into name, so the pointer difference is the offset of the UUID's first
    // part, and the whole tail from there is checked, hyphens included. For
    // "kavri-speaker-pass-two-4242-" + UUID there are eleven parts: parts[6] starts the UUID and
    // parts[5] is "4242".
    const auto uuidStart = parts[parts.size() - uuidParts].data() - name.data();
    if (!isUuidText(name.substr(static_cast<std::size_t>(uuidStart)))) return std::nullopt;
    return ownerNumber(parts[parts.size() - uuidParts - 1]);
}

int RuntimeWorkspaces::removeLeftovers(const std::filesystem::path& folder) {
    int removed = 0;
    try {
        // Anything thrown while getting the host or asking it about a pid ends the scan; the count
        // so far is still logged and answered.
        const auto host = CompanionHost::primitives();
        std::error_code listing;
        // A folder that can't be listed, a missing one included, sets listing so the loop never
        // runs and 0 comes back; an error on a later step ends the scan there.
        for (std::filesystem::directory_iterator entry(folder, listing), end;
             !listing && entry != end; entry.increment(listing)) {
            const auto pid = owner(entry->path().filename().native());
            // Names that are no workspace, and workspaces whose owner still runs, are left alone.
            if (!pid || host->isRunning(*pid)) continue;
            // The entry's own type: a link named like a workspace is no workspace.
            std::error_code failure;
            const auto status = std::filesystem::symlink_status(entry->path(), failure);
            if (failure || !std::filesystem::is_directory(status)) continue;
            // A removal that fails part way is not counted; what it had already deleted stays
            // deleted.
            std::filesystem::remove_all(entry->path(), failure);
            if (!failure) ++removed;
        }
    } catch (const std::exception& error) {
        KavriLog::warning("inference", "leftover workspaces could not be looked through", error);
    }
    // Nothing is logged when nothing was removed.
    if (removed > 0) {
        KavriLog::warning("inference",
                          std::to_string(removed) + " workspaces left by an ended run are removed");
    }
    return removed;
}

}  // namespace kavri
