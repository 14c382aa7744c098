#include "platform/system/ParentWatch.hpp"

#include <poll.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "platform/system/PeerIdentity.hpp"
#include "platform/system/StreamDescriptors.hpp"

namespace kavri {

namespace {

constexpr int askEveryMilliseconds = 250;

// Waits until one of the descriptors turns readable (or the timeout passes); answers the
// index of the first readable one, or -1.
int waitReadable(pollfd* watched, nfds_t count, int timeoutMilliseconds) {
    if (retryingInterrupted([&] { return ::poll(watched, count, timeoutMilliseconds); }) <= 0) {
        return -1;
    }
    for (nfds_t index = 0; index < count; ++index) {
        if (watched[index].revents != 0) return static_cast<int>(index);
    }
    return -1;
}

}  // namespace

std::optional<pid_t> ParentWatch::pidFromText(std::string_view text) {
    pid_t pid = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (text.empty() || failure != std::errc() || end != text.data() + text.size() || pid < 2 ||
        text.front() == '-' || text.front() == '+') {
        return std::nullopt;
    }
    return pid;
}

pid_t ParentWatch::starter() {
    if (const char* text = std::getenv(starterVariable)) {
        if (const auto pid = pidFromText(text)) return *pid;
    }
    return ::getppid();
}

std::unique_ptr<ParentWatch> ParentWatch::start(pid_t starter, std::function<void()> onEnded) {
    auto [reading, writing] = makePipe();
    std::unique_ptr<ParentWatch> watch(
        new ParentWatch(starter, std::move(reading), std::move(writing)));
    watch->thread_ =
        std::thread([raw = watch.get(), onEnded = std::move(onEnded)] { raw->run(onEnded); });
    return watch;
}

ParentWatch::ParentWatch(pid_t starter, FileDescriptor wakeReading, FileDescriptor wakeWriting)
    : starter_(starter),
      wakeReading_(std::move(wakeReading)),
      wakeWriting_(std::move(wakeWriting)) {}

ParentWatch::~ParentWatch() {
    wakeWriting_.reset();  // the watch thread sees the end of the wake pipe
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else if (thread_.joinable()) {
        thread_.join();
    }
}

void ParentWatch::run(const std::function<void()>& onEnded) {
    if (waitForEnd()) onEnded();
}

// True when the starter has ended, false when the watch was stopped.
bool ParentWatch::waitForEnd() {
    const FileDescriptor starter = openProcess(starter_);
    // Checked after the pidfd is open: while the starter is still the parent, its pid cannot
    // have been given to another process, so the pidfd is the starter's.
    if (::getppid() != starter_) return true;
    if (starter) {
        pollfd watched[] = {{wakeReading_.get(), POLLIN, 0}, {starter.get(), POLLIN, 0}};
        while (true) {
            const int ready = waitReadable(watched, 2, -1);
            if (ready == 0) return false;
            if (ready == 1) return true;
        }
    }
    pollfd wake{wakeReading_.get(), POLLIN, 0};
    while (::getppid() == starter_) {
        if (waitReadable(&wake, 1, askEveryMilliseconds) == 0) return false;
    }
    return true;
}

}  // namespace kavri
