/*
 * Holds a process by pid and pidfd. open yields a handle only when a pidfd can be had, and every
 * later query, wait or signal goes through that descriptor, so the pid stays tied to the same
 * process.
 */
#include "platform/system/ProcessHandle.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/system/PeerIdentity.hpp"

namespace kavri {

std::optional<ProcessHandle> ProcessHandle::open(pid_t pid) noexcept {
    if (pid < 1) return std::nullopt;
    FileDescriptor pidfd = openProcess(pid);
    if (!pidfd) return std::nullopt;
    return ProcessHandle(pid, std::move(pidfd));
}

ProcessHandle::ProcessHandle(pid_t pid, FileDescriptor pidfd) noexcept
    : pid_(pid), pidfd_(std::move(pidfd)) {}

std::optional<std::string> ProcessHandle::executablePath() const {
    const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
    char buffer[4096];
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
    // A length equal to the buffer size may be a cut-off path, so it is refused, as are an error
    // and an empty link.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
    // Read after the pidfd was opened: while the process still runs its pid is its own.
    if (hasEnded()) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
}

bool ProcessHandle::signal(int signal) const noexcept {
    // Called through syscall(2): the C library's declaration is not usable from C++ here.
    return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) == 0;
}

bool ProcessHandle::hasEnded() const noexcept {
    return waitForEnd(std::chrono::milliseconds(0));
}

bool ProcessHandle::waitForEnd(std::chrono::milliseconds limit) const noexcept {
    pollfd watched{pidfd_.get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is recomputed after each EINTR, so the whole wait stays within limit. A
        // limit of 0 polls once without blocking, which is how hasEnded asks.
        const int ready =
            ::poll(&watched, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

}  // namespace kavri
