#pragma once
// When other programs keep the computer busy: thresholds for the averaged shares of the kept
// readings, a margin below them before a busy computer counts as free again, and the times the
// idle gate waits. Shares are 0 to 1, times in seconds. Two rules are equal when all fields are.

#include <span>

#include "backend/jobs/ComputerLoad.hpp"

namespace kavri {

struct ComputerBusyRule {
    // Average processor share above which the computer is busy.
    double processor = 0;
    // Average graphics share above which the computer is busy.
    double graphics = 0;
    // Seconds of readings kept and averaged; also the least watching time before the computer
    // can count as idle, and how long a held job line keeps counting.
    double window = 0;
    // Seconds without business before a waiting job may start.
    double idleBeforeStart = 0;
    // Seconds of continuous business before a running job is paused.
    double busyBeforePause = 0;
    // Seconds without business before a paused job is resumed.
    double idleBeforeResume = 0;
    // How far below processor the average must fall before a busy computer counts as free.
    double processorMargin = 0;
    // How far below graphics the average must fall before a busy computer counts as free.
    double graphicsMargin = 0;
    // Seconds that a busy or free decision stands before it may change again.
    double minimumHold = 0;

    bool operator==(const ComputerBusyRule&) const = default;

    struct Averages {
        double processor = 0;
        double graphics = 0;
    };

    // The standard rule: 0.5, 0.1, 10, 10, 30, 10, 0.05, 0.03, 10.
    static ComputerBusyRule decided();
    // The mean processor share (0 for no loads) and the mean of the graphics shares that are
    // present (0 when none is).
    static Averages averages(std::span<const ComputerLoad> loads);
    // Not busy for no loads; busy when an average lies above its threshold or any load is hot.
    bool isBusy(std::span<const ComputerLoad> loads) const;
    // Free for no loads; free when both averages lie at least their margin below their thresholds
    // and no load is hot.
    bool isFree(std::span<const ComputerLoad> loads) const;
};

}  // namespace kavri
