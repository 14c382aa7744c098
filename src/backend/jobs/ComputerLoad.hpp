#pragma once
// One reading of how busy other programs keep the computer. Two loads are equal when all three
// fields are: an absent graphics share equals only an absent one.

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

    // The share of total that others use: (busy - own) / total, kept within 0 to 1 (a result
    // that is not a number counts as 0); 0 when total is not greater than 0. Never throws.
    static double otherShare(double busy, double own, double total) noexcept;
};

}  // namespace kavri
