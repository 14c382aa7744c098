#pragma once
// One reading of how busy other programs keep the computer.

#include <optional>

namespace kavri {

struct ComputerLoad {
    // The share, 0 to 1, of all processor capacity used by programs other than this one and its
    // engine programs.
    double otherProcessor = 0;
    // The same for the graphics processor; absent when not measured.
    std::optional<double> otherGraphics;
    // The computer is too warm to take work.
    bool hot = false;

    bool operator==(const ComputerLoad&) const = default;
};

}  // namespace kavri
