// kavri-computer-score: prints how well this computer can run the local models, one line per
// scored part, one per neural unit found, then the score, and ends with status 0. "--help" alone
// prints its usage instead; any other argument is ignored. Writes nothing but standard output.

#include <cstdio>

#include "inference/score/ComputerScore.hpp"
#include "platform/system/ProgramOptions.hpp"
#include "probe/LinuxComputerScore.hpp"

namespace {

constexpr const char* usage =
    "usage: kavri-computer-score [--help]\n"
    "Prints how well this computer can run the Kavri companion's local models: one line per\n"
    "scored part and per neural unit found, then the score. Any other argument is ignored.\n";

}  // namespace

int main(int argc, char** argv) {
    kavri::ProgramOptions::answerHelp(argc, argv, usage);
    const kavri::ComputerScore score(kavri::LinuxComputerScore::facts());
    for (const auto& line : score.plainLines()) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
    }
    return 0;
}
