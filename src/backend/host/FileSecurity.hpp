#pragma once
// Owner-only files and folders over the process-wide host primitives (CompanionHost): create,
// restrict, verify, write and place once. Owner-only violations throw
// CompanionBackendError::invalidOwnerOnlyState; the system's own failures pass on as SystemError.

#include <filesystem>
#include <string_view>

namespace kavri {

struct FileSecurity {
    enum class WriteOption {
        atomic,              // a reader sees the old file or the whole new one
        withoutOverwriting,  // refuse (SystemError EEXIST) when something stands at the path
    };

    static void createOwnerOnlyDirectory(const std::filesystem::path& path,
                                         bool withIntermediateDirectories);
    static void restrictToOwner(const std::filesystem::path& path);
    static void requireOwnerOnlyDirectory(const std::filesystem::path& path);
    static void requireOwnerOnlyFile(const std::filesystem::path& path);

    // Writes the bytes with the option, then restricts the file to its owner. A failed write
    // leaves no partial file: the old file stays (atomic) or nothing is created.
    static void write(std::string_view bytes, const std::filesystem::path& toOwnerOnly,
                      WriteOption option);

    // Replaces the file atomically (the temporary file is restricted before it is renamed), then
    // restricts and verifies the file. A failure before the rename leaves the old file intact.
    static void writeOwnerOnly(std::string_view bytes, const std::filesystem::path& path);

    // Places the bytes at path exactly once, through a hidden pending file beside it that is
    // flushed to disk and hard-linked: true when placed, false (occupant untouched) when
    // something already stood there. The pending file is always removed.
    static bool placeOwnerOnlyOnce(std::string_view bytes, const std::filesystem::path& path);
};

}  // namespace kavri
