#pragma once
// Writing files so that a reader finds either the old file or the whole new one, and a failed
// write leaves no temporary file behind.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavri {

struct AtomicFileWriter {
    using Step = std::function<void(const std::filesystem::path& temporary)>;
    // Writes a file's whole contents to the open descriptor; throws on failure.
    using Fill = std::function<void(int fd)>;

    // Replaces the file at path with bytes: a fresh 0600 temporary file beside it is written
    // and flushed to disk, beforeReplace (when given) runs on it, then it is renamed over path
    // and the folder is flushed. On any failure (a throw of beforeReplace included) the
    // temporary file is removed, the old file stays as it was and the error passes on
    // (SystemError for the system's own failures). Any thread.
    static void replace(const std::filesystem::path& path, std::string_view bytes,
                        const Step& beforeReplace = {});

    // As replace, the temporary file filled by fill instead of from bytes in memory, so that a
    // large file streams to disk; a throw of fill leaves the old file as it was.
    static void replaceFilled(const std::filesystem::path& path, const Fill& fill);

    // As replace, without flushing the file or the folder: a reader, also one started after this
    // process crashed, finds the old file or the whole new one, but after a power loss or a crash
    // of the system either may be found, or an empty file. For records that lose their meaning
    // when the system stops (what runs now), where a flush would cost more than the work.
    static void replaceUnflushed(const std::filesystem::path& path, std::string_view bytes);

    // Creates path (0600) holding bytes, refusing an existing entry with SystemError EEXIST;
    // with flush the bytes reach the disk before it returns. A failed write removes the file it
    // created. Any thread.
    static void createNew(const std::filesystem::path& path, std::string_view bytes, bool flush);

    // Deletes the temporary files that writes of path ended by a kill before their rename left
    // beside it ("." + its name + "." + six characters), the old files an unflushed replacement
    // swapped out under such names and could not delete as well; other entries stay, and a failure
    // to list or delete is ignored (the next call tries again). Only for a file that no other
    // process writes meanwhile: a running write's temporary file would go too. Any thread.
    static void removeLeftovers(const std::filesystem::path& path) noexcept;
    // The name of the file whose write a temporary file of this name belongs to; none for a
    // name no write of this class makes. Any thread.
    static std::optional<std::string> leftoverTarget(std::string_view name);

    // Flushes a folder's entries to disk (after a rename or a link in it). Throws SystemError;
    // a file system that cannot flush folders (EINVAL) is no failure.
    static void syncFolder(const std::filesystem::path& folder);
};

}  // namespace kavri
