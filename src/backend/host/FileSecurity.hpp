#pragma once
// Owner-only files and folders over the process-wide host primitives (CompanionHost): create,
// restrict, verify, write and place once. Owner-only violations throw
// CompanionBackendError::invalidOwnerOnlyState; the system's own failures pass on as SystemError.

#include <filesystem>
#include <string_view>

#include "platform/system/AtomicFileWriter.hpp"

namespace kavri {

struct FileSecurity {
    enum class WriteOption {
        atomic,  // a reader sees the old file or the whole new one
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
    // beforeReplace, when given, runs on the restricted temporary file just before its rename.
    static void writeOwnerOnly(std::string_view bytes, const std::filesystem::path& path,
                               const AtomicFileWriter::Step& beforeReplace = {});

    // What a placement flushes to disk before it returns.
    enum class Flush {
        toDisk,  // the bytes before the name exists, then the folder's entries
        // Nothing: for files that lose their meaning when the system stops. A reader still never
        // finds part of the bytes under the name; after a system crash the name may be gone or
        // its file empty or damaged.
        none,
    };

    // Places the bytes at path exactly once: they are written to a file without a name (or,
    // where the file system has none such, a hidden pending file beside path), flushed as flush
    // says, and only then linked at path, so no reader ever finds part of them under it. True
    // when placed, false (occupant untouched) when something already stood there. Nothing else
    // is left behind.
    static bool placeOwnerOnlyOnce(std::string_view bytes, const std::filesystem::path& path,
                                   Flush flush = Flush::toDisk);
};

}  // namespace kavri
