// kavri-accelerators: lists this computer's compute devices ("probe") or assembles the
// installed accelerator modules into the inference program's engine folders by hand
// ("assemble [--modules <folder>]"), holding the same lock as the inference program. Prints the
// JSON result on standard output, a failure on standard error, and exits with the status (0, or
// 2 on any failure); --help alone prints the usage on standard output.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "backend/host/CompanionApplicationSupportLayout.hpp"
#include "inference/runtime/AcceleratorsCommand.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/ProgramOptions.hpp"
#include "probe/LinuxAccelerators.hpp"
#include "probe/LinuxHardwareProbe.hpp"

namespace {

namespace fs = std::filesystem;
using kavri::AcceleratorsCommand;

void printLine(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
}

}  // namespace

int main(int argc, char** argv) {
    kavri::ProgramOptions::answerHelp(
        argc, argv,
        std::string(AcceleratorsCommand::usage) +
            "\nprobe lists this computer's compute devices; assemble lays the installed "
            "accelerator\nmodules (or those of the folder given) into the inference program's "
            "engine folders.\n");
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto probe = std::make_shared<kavri::LinuxHardwareProbe>();
    const auto root = kavri::CompanionApplicationSupportLayout::defaultRoot();
    const fs::path modules =
        root ? *root / kavri::LinuxAccelerators::modulesFolderName : fs::path();
    const auto outcome = AcceleratorsCommand::run(
        arguments, [&] { return probe->devices(); }, modules,
        [&](const fs::path& folder) {
            if (!root) throw kavri::SystemError("find the home folder", ENOENT);
            const kavri::CompanionApplicationSupportLayout layout(*root);
            return kavri::LinuxAccelerators::assembleExclusively(
                kavri::LinuxAccelerators::assembly(folder, layout.state, probe));
        });
    if (outcome.output) printLine(stdout, *outcome.output);
    if (outcome.failure) printLine(stderr, *outcome.failure);
    return outcome.status;
}
