#pragma once
// Copying a file's bytes over another path so that a reader finds the old file or the whole
// copy, never a part of it.

#include <sys/types.h>

#include <filesystem>

namespace kavri {

struct FileCopy {
    // Replaces target with a copy of source's bytes: a fresh temporary file beside target, with
    // exactly mode (whatever the umask), is filled (copy_file_range, read and write where the
    // kernel cannot copy between the two files) and renamed over target; a link at target is
    // replaced, never followed. Not flushed to disk. On failure the temporary file is removed,
    // target stays as it was and SystemError is thrown. Any thread.
    static void replace(const std::filesystem::path& source, const std::filesystem::path& target,
                        mode_t mode);
};

}  // namespace kavri
