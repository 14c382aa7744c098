#include "platform/system/AtomicFileWriter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/errors/SystemError.hpp"
#include "platform/system/FileDescriptor.hpp"

namespace kavri {

namespace {

void writeAllOrThrow(int fd, std::string_view bytes) {
    if (!writeAll(fd, bytes)) SystemError::throwLast("write the file");
}

void syncOrThrow(int fd) {
    if (!syncDescriptor(fd)) SystemError::throwLast("flush the file to disk");
}

std::filesystem::path folderOf(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

constexpr std::size_t temporarySuffixBytes = 6;  // the characters mkostemp puts for "XXXXXX"

// The hidden name every temporary file of path begins with.
std::string temporaryPrefix(const std::filesystem::path& path) {
    std::string prefix(1, '.');
    prefix.append(path.filename().string()).append(1, '.');
    return prefix;
}

// Swaps the temporary file with the file at path and deletes the old one, now under the
// temporary name; false (nothing changed) when no file other than a folder stands at path or the
// file system cannot swap. A rename over a file makes ext4 start writing the new file to disk at
// once (its guard for replacements without a flush), and the next replacement then waits for
// that write when it frees the file: milliseconds for every write of a record meant to stay
// unflushed. A swap is no such rename.
bool exchangeIntoPlace(const std::filesystem::path& temporary, const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
        return false;
    }
    // A failed delete leaves the old file under a temporary name, which removeLeftovers takes.
    ::unlink(temporary.c_str());
    return true;
}

// Puts the written temporary file at path; unflushed through a swap where one can be made.
void moveIntoPlace(const std::filesystem::path& temporary, const std::filesystem::path& path,
                   bool flush) {
    if (!flush && exchangeIntoPlace(temporary, path)) return;
    if (::rename(temporary.c_str(), path.c_str()) != 0) SystemError::throwLast("replace the file");
}

// The temporary file beside path, written (and flushed when asked), moved over path.
void replaceThroughTemporary(const std::filesystem::path& path, const AtomicFileWriter::Fill& fill,
                             const AtomicFileWriter::Step& beforeReplace, bool flush) {
    const auto folder = folderOf(path);
    // Built by appending: GCC 12 at -O3 misreads a chain of string additions (-Wrestrict).
    std::string hidden = temporaryPrefix(path);
    hidden.append(temporarySuffixBytes, 'X');
    const std::string pattern = (folder / hidden).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    FileDescriptor file(retryingInterrupted([&] { return ::mkostemp(name.data(), O_CLOEXEC); }));
    if (file.get() < 0) SystemError::throwLast("create a temporary file");
    const std::filesystem::path temporary(name.data());
    try {
        fill(file.get());
        if (flush) syncOrThrow(file.get());
        file.closeChecked("close the temporary file");
        if (beforeReplace) beforeReplace(temporary);
        moveIntoPlace(temporary, path, flush);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    if (flush) AtomicFileWriter::syncFolder(folder);
}

}  // namespace

void AtomicFileWriter::replace(const std::filesystem::path& path, std::string_view bytes,
                               const Step& beforeReplace) {
    replaceThroughTemporary(
        path, [bytes](int fd) { writeAllOrThrow(fd, bytes); }, beforeReplace, true);
}

void AtomicFileWriter::replaceFilled(const std::filesystem::path& path, const Fill& fill) {
    replaceThroughTemporary(path, fill, {}, true);
}

void AtomicFileWriter::replaceUnflushed(const std::filesystem::path& path, std::string_view bytes) {
    replaceThroughTemporary(
        path, [bytes](int fd) { writeAllOrThrow(fd, bytes); }, {}, false);
}

void AtomicFileWriter::createNew(const std::filesystem::path& path, std::string_view bytes,
                                 bool flush) {
    FileDescriptor file = FileDescriptor::open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (file.get() < 0) SystemError::throwLast("create the file");
    try {
        writeAllOrThrow(file.get(), bytes);
        if (flush) syncOrThrow(file.get());
        file.closeChecked("close the file");
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
}

void AtomicFileWriter::removeLeftovers(const std::filesystem::path& path) noexcept {
    try {
        const std::string target = path.filename().string();
        std::error_code failure;
        std::filesystem::directory_iterator entries(folderOf(path), failure);
        for (; !failure && entries != std::filesystem::directory_iterator();
             entries.increment(failure)) {
            if (leftoverTarget(entries->path().filename().string()) == target) {
                ::unlink(entries->path().c_str());
            }
        }
    } catch (const std::exception&) {
        // Tried again by the next call.
    }
}

std::optional<std::string> AtomicFileWriter::leftoverTarget(std::string_view name) {
    // "." + the target's name + "." + the characters mkostemp put for "XXXXXX".
    if (name.size() < 1 + 1 + 1 + temporarySuffixBytes || !name.starts_with('.')) {
        return std::nullopt;
    }
    const auto dot = name.size() - temporarySuffixBytes - 1;
    if (name[dot] != '.') return std::nullopt;
    return std::string(name.substr(1, dot - 1));
}

void AtomicFileWriter::syncFolder(const std::filesystem::path& folder) {
    const FileDescriptor directory = FileDescriptor::open(folder, O_RDONLY | O_DIRECTORY);
    if (!directory) SystemError::throwLast("open the folder");
    if (!syncDescriptor(directory.get()) && errno != EINVAL) {
        SystemError::throwLast("flush the folder to disk");
    }
}

}  // namespace kavri
