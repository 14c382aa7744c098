/*
 * Replaces a target path with a copy of a source file's bytes by filling a hidden temporary file
 * beside the target and renaming it over the target. replace opens the source, creates the
 * temporary file exclusively and sets its mode with fchmod. copyAll then moves the bytes with
 * copy_file_range and hands over to copyByReading when the kernel refuses. The temporary file gets
 * a checked close before the rename, so a late write error aborts the copy. Any failure after the
 * file is created unlinks it and rethrows.
 */
#include "platform/system/FileCopy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/errors/SystemError.hpp"
#include "platform/system/FileDescriptor.hpp"
#include "platform/system/UuidText.hpp"

namespace kavri {

namespace {

// 4 shifted left by 20 is 4,194,304 bytes (4 MiB): the most each copy_file_range call asks for,
// and the size of the fallback buffer.
constexpr std::size_t copyPiece = 4U << 20U;

// Copies by reading and writing, from where copy_file_range stopped.
void copyByReading(int from, int to) {
    std::vector<char> buffer(copyPiece);
    for (;;) {
        const auto got =
            retryingInterrupted([&] { return ::read(from, buffer.data(), buffer.size()); });
        if (got < 0) SystemError::throwLast("read the file to copy");
        if (got == 0) return;
        if (!writeAll(to, {buffer.data(), static_cast<std::size_t>(got)})) {
            SystemError::throwLast("write the copy");
        }
    }
}

// With null offsets, copy_file_range uses and advances both descriptors' file positions, so the
// fallback reads on from the same place. A return of 0 means the source is used up.
void copyAll(int from, int to) {
    for (;;) {
        const auto copied = retryingInterrupted(
            [&] { return ::copy_file_range(from, nullptr, to, nullptr, copyPiece, 0); });
        if (copied == 0) return;
        if (copied < 0) {
            // Kernels and file systems that cannot copy between these files say so at once.
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
                return copyByReading(from, to);
            }
            SystemError::throwLast("copy the file");
        }
    }
}

}  // namespace

void FileCopy::replace(const std::filesystem::path& source, const std::filesystem::path& target,
                       mode_t mode) {
    const FileDescriptor from = FileDescriptor::open(source, O_RDONLY | O_NOCTTY);
    if (!from) SystemError::throwLast("open the file to copy");
    std::string name(1, '.');
    name.append(target.filename().native()).append(".").append(randomUuidText()).append(".copy");
    const auto temporary = target.parent_path() / name;
    // O_EXCL refuses a name that already exists, so the random name never reuses or follows an
    // existing file. 0600 keeps the file private until fchmod runs.
    FileDescriptor to = FileDescriptor::open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!to) SystemError::throwLast("create the copy");
    try {
        // The umask does not apply to fchmod, unlike the mode given to open, so the copy ends with
        // exactly mode.
        if (::fchmod(to.get(), mode) != 0) SystemError::throwLast("set the copy's mode");
        copyAll(from.get(), to.get());
        to.closeChecked("close the copy");
        // rename replaces target in one step. A symbolic link at target is itself replaced, not
        // followed.
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
            SystemError::throwLast("put the copy in place");
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

}  // namespace kavri
