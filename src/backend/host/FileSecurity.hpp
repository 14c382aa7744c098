#pragma once
// Owner-only files and folders over the process-wide host primitives (CompanionHost): create,
// restrict, verify, write and place once. Owner-only violations throw
// CompanionBackendError::invalidOwnerOnlyState; the system's own failures pass on as SystemError.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/FileDescriptor.hpp"

namespace kavri {

struct FileSecurity {
    enum class WriteOption {
        atomic,              // a reader sees the old file or the whole new one
        // As atomic, without flushing to disk: for scratch files that lose their meaning when
        // the system stops (after a system crash the old file, the new one or an empty one).
        atomicUnflushed,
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

    // When a placement's new name reaches the disk.
    enum class NameFlush {
        beforeReturn,  // the folder is flushed before placeOwnerOnlyOnce returns
        // Left to the caller's own later flush of the folder (syncFolder): the bytes are on
        // disk before the name exists, so a crash loses the name, never the file's whole
        // contents under it. For many files placed in one folder at once.
        byCaller,
    };

    // Places the bytes at path exactly once: they are written to a file without a name (or,
    // where the file system has none such, a hidden pending file beside path), flushed to disk,
    // and only then linked at path, so no reader and no crash ever finds part of them under it.
    // True when placed, false (occupant untouched) when something already stood there. Nothing
    // else is left behind.
    static bool placeOwnerOnlyOnce(std::string_view bytes, const std::filesystem::path& path,
                                   NameFlush nameFlush = NameFlush::beforeReturn);

    // Flushes the folder's entries to disk (after placements with NameFlush::byCaller or
    // nameFlushed). SystemError when it fails.
    static void syncFolder(const std::filesystem::path& folder);

    // Write-once files of one folder placed in two steps, so that their flushes to disk overlap
    // and end together instead of one after the other. A crash before a file is named, or its
    // descriptor closed unnamed, leaves nothing behind.
    struct NamelessFile {
        std::string name;  // its name-to-be in the folder
        FileDescriptor file;
    };
    // The bytes in a new nameless owner-only file of the open folder, their flush to disk
    // begun, not awaited. An invalid descriptor when the file system makes no nameless files;
    // SystemError when writing fails.
    static FileDescriptor writeNameless(std::string_view bytes, const FileDescriptor& folder);
    // Flushes every file to disk, then links each under its name in folder (the one it was
    // written in); a name already taken keeps its occupant. The folder is not flushed
    // (syncFolder). SystemError when a flush or a link fails; ENOENT: the folder was removed.
    static void nameFlushed(const std::vector<NamelessFile>& files, const FileDescriptor& folder);
};

}  // namespace kavri
