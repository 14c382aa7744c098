/*
 * Looks up shipped engine programs against the manifest. resolvedLocations picks the programs
 * folder and the manifest path. executables parses manifest bytes, using entryOf to drop bad
 * entries. executable runs the checks in a fixed order and throws a BundledRuntimeCheck naming the
 * first one that fails. listed reuses the same parsing but turns every failure into an empty list.
 * The two arrays map each Reason to its raw text by position.
 */
#include "inference/runtime/BundledRuntime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <nlohmann/json.hpp>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/RuntimeProgramIntegrity.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/json/JsonReader.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/system/WholeFile.hpp"
#include "platform/text/RawValues.hpp"

namespace kavri {

namespace {

// Must follow the enum's declared order: rawValue indexes reasonRawValues by the enum's integer,
// and caseWithRawValue pairs the two arrays position by position.
constexpr std::array<BundledRuntimeCheck::Reason, BundledRuntimeCheck::reasonCount> allReasons = {
    BundledRuntimeCheck::Reason::notExecutable,     BundledRuntimeCheck::Reason::manifestUnreadable,
    BundledRuntimeCheck::Reason::manifestMalformed, BundledRuntimeCheck::Reason::notListed,
    BundledRuntimeCheck::Reason::revisionDiffers,   BundledRuntimeCheck::Reason::digestDiffers,
};
constexpr std::array<std::string_view, BundledRuntimeCheck::reasonCount> reasonRawValues = {
    "not_executable", "manifest_unreadable", "manifest_malformed",
    "not_listed",     "revision_differs",    "digest_differs",
};

// The length of a SHA-256 digest written as hexadecimal; only the length is checked, not the
// characters.
constexpr std::size_t sha256TextLength = 64;
// Deep nesting can only sit inside an entry, which it makes unusable; the reader stops there.
constexpr std::size_t maximumDepth = BundledRuntime::manifestByteLimit;

// The programs folder joined with a program name as text: a name starting with "/" stays inside
// the folder.
std::filesystem::path joined(const std::filesystem::path& folder, const std::string& name) {
    // Joins as text rather than with operator/, which would replace the folder when the name is
    // absolute. Example: folder "/app" and name "/bin/sh" give "/app//bin/sh".
    return std::filesystem::path(folder.native() + "/" + name);
}

// A regular file that this process may execute.
bool isExecutableFile(const std::filesystem::path& path) {
    // stat follows symbolic links, so a link to an executable regular file passes.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

bool hasExactlyKeys(const Json& object, std::string_view first, std::string_view second) {
    // Exactly two keys: an extra key fails, and so does a missing one.
    return object.size() == 2 && object.contains(first) && object.contains(second);
}

// The entry's (revision, sha256); none when it breaks a rule and is dropped.
std::optional<std::pair<std::string, std::string>> entryOf(const Json& entry) {
    // A non-object entry, extra or missing keys, non-text values, or a digest of any length other
    // than 64 each drop the entry.
    if (!entry.is_object() || !hasExactlyKeys(entry, "revision", "sha256")) return std::nullopt;
    const Json& revision = entry.at("revision");
    const Json& sha256 = entry.at("sha256");
    if (!revision.is_string() || !sha256.is_string()) return std::nullopt;
    auto digest = sha256.get<std::string>();
    if (digest.size() != sha256TextLength) return std::nullopt;
    return std::pair(revision.get<std::string>(), std::move(digest));
}

}  // namespace

// The error code is the reason's enum value, so codes 0 to 5 follow the declared order. Example
// description: "p failed its check: not_listed".
BundledRuntimeCheck::BundledRuntimeCheck(std::string program, Reason reason)
    : KavriError("BundledRuntimeCheck", "KavriRuntime.BundledRuntimeCheck",
                 static_cast<int>(reason),
                 program + " failed its check: " + std::string(rawValue(reason))),
      program_(std::move(program)),
      reason_(reason) {}

std::string_view BundledRuntimeCheck::rawValue(Reason reason) noexcept {
    return reasonRawValues[static_cast<std::size_t>(reason)];
}

std::optional<BundledRuntimeCheck::Reason> BundledRuntimeCheck::reasonFromRawValue(
    std::string_view text) noexcept {
    return caseWithRawValue(allReasons, reasonRawValues, text);
}

BundledRuntime::BundledRuntime(std::optional<std::filesystem::path> directory)
    : directory_(std::move(directory)) {}

std::pair<std::filesystem::path, std::filesystem::path> BundledRuntime::resolvedLocations() const {
    // An explicit folder holds manifest.json directly; otherwise the manifest sits under Runtime
    // in this program's own folder.
    if (directory_) return {*directory_, *directory_ / "manifest.json"};
    std::filesystem::path programs;
    try {
        programs = ownProgramFolder();
    } catch (const SystemError&) {
        // Not finding this program's own folder becomes invalidValue, which listed catches.
        throw PrivateBetaOperationError::invalidValue();
    }
    return {programs, programs / "Runtime" / "manifest.json"};
}

std::optional<BundledRuntime::Entries> BundledRuntime::executables(std::string_view bytes) {
    // The size limit is checked before parsing. The readers ask for one byte more than the limit,
    // so an oversize manifest reaches here longer than the limit and is refused.
    if (bytes.size() > manifestByteLimit) return std::nullopt;
    const auto manifest = JsonReader::plain(bytes, maximumDepth);
    if (!manifest || !manifest->is_object()) return std::nullopt;
    if (!hasExactlyKeys(*manifest, "version", "executables")) return std::nullopt;
    const Json& version = manifest->at("version");
    // The version must equal manifestVersion as text; any other version makes the whole manifest
    // malformed.
    if (!version.is_string() || version.get<std::string>() != manifestVersion) return std::nullopt;
    const Json& executables = manifest->at("executables");
    if (!executables.is_object()) return std::nullopt;
    Entries entries;
    for (const auto& [name, entry] : executables.items()) {
        // Only entries that entryOf accepts are kept; a broken entry does not spoil the rest.
        if (auto kept = entryOf(entry)) entries.insert_or_assign(name, std::move(*kept));
    }
    return entries;
}

std::filesystem::path BundledRuntime::executable(const std::string& named,
                                                 const std::string& revision) const {
    const auto [programs, manifestFile] = resolvedLocations();
    const auto candidate = joined(programs, named);
    // The file check runs before the manifest is read, so a missing program reports notExecutable
    // even when the manifest is broken too.
    if (!isExecutableFile(candidate)) {
        throw BundledRuntimeCheck(named, BundledRuntimeCheck::Reason::notExecutable);
    }
    const auto bytes = WholeFile::read(manifestFile, manifestByteLimit + 1, WholeFile::Longer::cut);
    if (!bytes) throw BundledRuntimeCheck(named, BundledRuntimeCheck::Reason::manifestUnreadable);
    const auto entries = executables(*bytes);
    if (!entries) throw BundledRuntimeCheck(named, BundledRuntimeCheck::Reason::manifestMalformed);
    const auto entry = entries->find(named);
    if (entry == entries->end()) {
        throw BundledRuntimeCheck(named, BundledRuntimeCheck::Reason::notListed);
    }
    // Revisions are compared as exact text, so "r1" and "r1 " differ.
    if (entry->second.first != revision) {
        throw BundledRuntimeCheck(named, BundledRuntimeCheck::Reason::revisionDiffers);
    }
    // The digest goes to the process-wide integrity check, together with the candidate path and
    // the name.
    if (!RuntimeProgramIntegrity::check()(candidate, named, entry->second.second)) {
        throw BundledRuntimeCheck(named, BundledRuntimeCheck::Reason::digestDiffers);
    }
    return candidate;
}

std::vector<BundledRuntime::Listed> BundledRuntime::listed() const {
    std::vector<Listed> programs;
    try {
        const auto [folder, manifestFile] = resolvedLocations();
        const auto bytes =
            WholeFile::read(manifestFile, manifestByteLimit + 1, WholeFile::Longer::cut);
        // A read failure and a parse failure both lead to the empty list.
        const auto entries = bytes ? executables(*bytes) : std::nullopt;
        if (!entries) return programs;
        for (const auto& [name, entry] : *entries) {
            programs.push_back(Listed{name, joined(folder, name), entry.first, entry.second});
        }
    } catch (const PrivateBetaOperationError&) {
        // Clearing here keeps listed's promise of an empty list when the own folder cannot be
        // found.
        programs.clear();
    }
    return programs;
}

}  // namespace kavri
