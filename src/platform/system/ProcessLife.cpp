/*
 * Ends or idles the process through plain system calls. On SIGINT or SIGTERM the only way out is
 * the waiting thread, because both signals stay blocked in every thread that inherits the mask.
 */
#include "platform/system/ProcessLife.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

namespace kavri {

void endProcessNow(int status) noexcept {
    std::fflush(nullptr);
    ::_exit(status);
}

void parkForever() noexcept {
    for (;;) ::pause();
}

void endOnStopSignals(int status) {
    sigset_t stopping;
    ::sigemptyset(&stopping);
    ::sigaddset(&stopping, SIGINT);
    ::sigaddset(&stopping, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    std::thread([stopping, status] {
        int signal = 0;
        // Retries until sigwait actually reports one of the two signals.
        while (::sigwait(&stopping, &signal) != 0) {
        }
        ::_exit(status);
    }).detach();
}

void ignoreBrokenPipes() noexcept {
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace kavri
