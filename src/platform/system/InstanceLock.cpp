/*
 * Takes a single-instance lock on a file and reads back who holds it. take opens or creates the
 * file and takes a non-blocking exclusive flock. Once the lock is held, it replaces the contents
 * with the process id and a line feed and moves the descriptor into the returned InstanceLock.
 * holder reads the file without locking and parses the id.
 */
#include "platform/system/InstanceLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "platform/errors/SystemError.hpp"
#include "platform/system/WholeFile.hpp"

namespace kavri {

namespace {

// Room for any process id and its line feed.
constexpr std::size_t holderFileBytes = 32;

}  // namespace

std::optional<InstanceLock> InstanceLock::take(const std::filesystem::path& path) {
    FileDescriptor file = FileDescriptor::open(path, O_RDWR | O_CREAT, 0600);
    if (!file) SystemError::throwLast("open the instance lock");
    // LOCK_NB makes a lock that is already held fail at once with EWOULDBLOCK, which is answered
    // as none instead of waiting.
    if (retryingInterrupted([&] { return ::flock(file.get(), LOCK_EX | LOCK_NB); }) != 0) {
        if (errno == EWOULDBLOCK) return std::nullopt;
        SystemError::throwLast("take the instance lock");
    }
    // The descriptor is fresh, so the write lands at the start of the emptied file.
    if (retryingInterrupted([&] { return ::ftruncate(file.get(), 0); }) != 0 ||
        !writeAll(file.get(), std::to_string(::getpid()) + "\n")) {
        SystemError::throwLast("write the instance lock");
    }
    return InstanceLock(std::move(file));
}

// Accepts only a number followed by one line feed within 32 bytes. "1234\n" gives 1234. "1234"
// without the feed, "12 4\n", "0\n" or an empty file gives none.
std::optional<pid_t> InstanceLock::holder(const std::filesystem::path& path) {
    const auto text = WholeFile::read(path, holderFileBytes, WholeFile::Longer::refuse);
    if (!text || text->empty() || text->back() != '\n') return std::nullopt;
    pid_t pid = 0;
    const char* end = text->data() + text->size() - 1;
    const auto [stop, failure] = std::from_chars(text->data(), end, pid);
    if (failure != std::errc() || stop != end || pid < 1) return std::nullopt;
    return pid;
}

}  // namespace kavri
