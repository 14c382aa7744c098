#include "platform/system/ProcessLife.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace kavri {

void endProcessNow(int status) noexcept {
    std::fflush(nullptr);
    ::_exit(status);
}

void parkForever() noexcept {
    for (;;) ::pause();
}

void ignoreBrokenPipes() noexcept {
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace kavri
