// kavri-computer-score: prints how well this computer can run the local models, one line per
// scored part, one per neural unit found, then the score. Takes no arguments and writes nothing
// but standard output.

#include <cstdio>

#include "inference/score/ComputerScore.hpp"
#include "probe/LinuxComputerScore.hpp"

int main() {
    const kavri::ComputerScore score(kavri::LinuxComputerScore::facts());
    for (const auto& line : score.plainLines()) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
    }
    return 0;
}
