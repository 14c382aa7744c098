#include "backend/host/OneShotReply.hpp"

#include <algorithm>

namespace kavri {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto step = std::chrono::milliseconds(100);
constexpr auto slice = std::chrono::milliseconds(500);

// Now plus the limit. A limit that is not a number or not positive is already over; one beyond a
// year counts as a year, so that it fits the clock's whole nanoseconds.
Clock::time_point deadlineAfter(std::chrono::duration<double> timeout) {
    constexpr std::chrono::duration<double> longest = std::chrono::hours(24 * 366);
    const auto limit =
        !(timeout.count() > 0) ? std::chrono::duration<double>::zero() : std::min(timeout, longest);
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
}

}  // namespace

bool awaitReplyArrival(CountingSignal& arrived, std::chrono::duration<double> timeout,
                       const PausableCancellation* cancellation) {
    auto deadline = deadlineAfter(timeout);
    if (cancellation == nullptr) return arrived.tryAcquireUntil(deadline);
    while (true) {
        const auto sliceStart = Clock::now();
        auto sliceEnd = std::min(deadline, sliceStart + slice);
        // A paused job with its deadline already reached would otherwise turn slices of no
        // length over and over, keeping a processor busy for as long as the pause lasts.
        if (cancellation->isPaused()) sliceEnd = std::max(sliceEnd, sliceStart + step);
        while (true) {
            if (arrived.tryAcquireUntil(std::min(sliceEnd, Clock::now() + step))) return true;
            if (cancellation->isCancelled() || Clock::now() >= sliceEnd) break;
        }
        if (cancellation->isCancelled()) return false;
        const auto now = Clock::now();
        if (cancellation->isPaused()) {
            deadline += now - sliceStart;
        } else if (now >= deadline) {
            return false;
        }
    }
}

}  // namespace kavri
