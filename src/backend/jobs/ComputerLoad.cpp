#include "backend/jobs/ComputerLoad.hpp"

namespace kavri {

double ComputerLoad::otherShare(double busy, double own, double total) noexcept {
    if (!(total > 0)) return 0;
    const double share = (busy - own) / total;
    // Written so that a share that is not a number fails the first test and counts as 0.
    if (!(share >= 0)) return 0;
    return share > 1 ? 1 : share;
}

}  // namespace kavri
