#include "platform/testing/LockHoldingChild.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kavri::testing {

namespace {

// The child: takes the lock, says so on told, then waits for the end of letGo and exits (the
// system then drops the lock). Only calls that are safe after fork in a threaded process.
[[noreturn]] void holdInChild(const char* file, bool exclusive, int told, int letGo) {
    // Another child's let-go pipe inherited here would keep that child alive past its release.
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != told && fd != letGo) ::close(fd);
    }
    const int fd = ::open(file, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const bool held =
        fd >= 0 && ::flock(fd, exclusive ? LOCK_EX | LOCK_NB : LOCK_SH | LOCK_NB) == 0;
    const char answer = held ? 'y' : 'n';
    while (::write(told, &answer, 1) < 0 && errno == EINTR) {
    }
    char byte;
    while (true) {
        const ssize_t got = ::read(letGo, &byte, 1);
        if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    ::_exit(0);
}

}  // namespace

LockHoldingChild::LockHoldingChild(const std::filesystem::path& file, bool exclusive) {
    int told[2];
    int letGo[2];
    if (::pipe2(told, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(letGo, O_CLOEXEC) != 0) {
        ::close(told[0]);
        ::close(told[1]);
        throw std::runtime_error("pipe");
    }
    const std::string path = file.string();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(told[0]);
        ::close(letGo[1]);
        holdInChild(path.c_str(), exclusive, told[1], letGo[0]);
    }
    ::close(told[1]);
    ::close(letGo[0]);
    letGo_ = letGo[1];
    char answer = 'n';
    ssize_t got = -1;
    if (pid_ > 0) {
        while ((got = ::read(told[0], &answer, 1)) < 0 && errno == EINTR) {
        }
    }
    ::close(told[0]);
    if (pid_ < 0 || got != 1 || answer != 'y') {
        release();
        throw std::runtime_error("the child could not take the lock");
    }
}

LockHoldingChild::~LockHoldingChild() {
    release();
}

void LockHoldingChild::release() {
    if (letGo_ >= 0) {
        ::close(letGo_);
        letGo_ = -1;
    }
    if (pid_ > 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

}  // namespace kavri::testing
