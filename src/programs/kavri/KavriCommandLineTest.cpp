// Real processes: every program of the companion answers --help with its usage on standard
// output and status 0, and an argument it does not take with the usage on standard error and
// status 2, before it touches anything; the computer-score command ignores other arguments.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "inference/runtime/AcceleratorsCommand.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/testing/ChildProgram.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::kavricommandlinetest {
namespace {

namespace fs = std::filesystem;
using testing::ChildProgram;

// Only a hang exceeds it: each program ends before it starts anything.
constexpr auto patience = std::chrono::seconds(30);

struct Ran {
    std::optional<int> status;
    std::string output;
    std::string errors;
};

class KavriCommandLineTest : public ::testing::Test {
  protected:
    std::unique_ptr<ChildProgram> start(const std::string& program,
                                        const std::vector<std::string>& arguments) {
        auto child =
            std::make_unique<ChildProgram>(ownProgramFolder() / program, arguments, environment);
        child->closeInput();
        return child;
    }

    static Ran ended(ChildProgram& child) {
        Ran ran;
        while (const auto line = child.outputLine(patience)) ran.output += *line + "\n";
        ran.status = child.exitStatus(patience);
        ran.errors = child.allErrors(patience);
        return ran;
    }

    testing::ScratchFolder home;
    const std::vector<std::string> environment = ChildProgram::environmentWith({
        {"HOME", home.path().string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CACHE_HOME", (home / "cache").string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_RUNTIME_DIR", (home / "runtime").string()},
        {"KAVRI_PARENT_PID", std::nullopt},
    });
};

TEST_F(KavriCommandLineTest, HelpPrintsTheUsageAndAWrongArgumentIsRefusedOrIgnored) {
    const std::string services = "kavri starts it";
    const std::string accelerators = std::string(AcceleratorsCommand::usage) + "\n";
    const struct {
        const char* program;
        std::vector<std::string> arguments;
        int status;
        // What standard output and standard error begin with ("" for nothing at all).
        std::string output, errors;
        // What the usage says besides.
        std::string says;
    } cases[] = {
        {"kavri", {"--help"}, 0, "usage: kavri [--help]\n", "", "\nlogs: "},
        {"kavri", {"--verbose"}, 2, "", "kavri: unknown option --verbose\nusage: kavri", ""},
        {"kavri", {"--help", "start"}, 2, "", "kavri: unexpected argument start\nusage: kavri", ""},
        {"kavri-computer-score", {"--help"}, 0, "usage: kavri-computer-score", "", ""},
        // It ignores any other argument and prints the score.
        {"kavri-computer-score", {"extra", "args"}, 0, "Graphics: ", "", "\nScore: "},
        {"kavri-computer-score", {"-h"}, 0, "Graphics: ", "", "\nScore: "},
        {"kavri-accelerators", {"--help"}, 0, accelerators, "", "\nprobe lists"},
        {"kavri-accelerators", {"--bogus"}, 2, "", accelerators, ""},
        {"kavri-launcher", {"--help"}, 0, "usage: kavri-launcher [--help]\n", "", ""},
        {"kavri-launcher", {"--bogus"}, 2, "", "kavri-launcher: unknown option --bogus\n", ""},
        {"kavri-transport", {"--help"}, 0, "usage: kavri-transport [--help]\n", "", services},
        {"kavri-transport",
         {"--bogus"},
         2,
         "",
         "kavri-transport: unknown option --bogus\n",
         services},
        {"kavri-recordings", {"--help"}, 0, "usage: kavri-recordings [--help]\n", "", services},
        {"kavri-recordings", {"x"}, 2, "", "kavri-recordings: unexpected argument x\n", ""},
        {"kavri-inference", {"--help"}, 0, "usage: kavri-inference [--help]\n", "", services},
        {"kavri-inference", {"--bogus"}, 2, "", "kavri-inference: unknown option --bogus\n", ""},
        {"kavri-cloud", {"--help"}, 0, "usage: kavri-cloud [--help]\n", "", services},
        {"kavri-cloud", {"--bogus"}, 2, "", "kavri-cloud: unknown option --bogus\n", ""},
    };
    // Started together: a sanitizer build takes a second or two to start.
    std::vector<std::unique_ptr<ChildProgram>> children;
    for (const auto& c : cases) children.push_back(start(c.program, c.arguments));
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const auto& c = cases[index];
        const auto ran = ended(*children[index]);
        const auto line = c.program + ::testing::PrintToString(c.arguments);
        EXPECT_EQ(ran.status, c.status) << line << "\n" << ran.errors;
        const auto& usage = c.status == 0 ? ran.output : ran.errors;
        EXPECT_EQ(ran.output.substr(0, c.output.size()), c.output) << line << "\n" << ran.output;
        EXPECT_EQ(ran.errors.substr(0, c.errors.size()), c.errors) << line << "\n" << ran.errors;
        EXPECT_EQ(c.status == 0 ? ran.errors : ran.output, "") << line;
        EXPECT_NE(usage.find(c.says), std::string::npos) << line << "\n" << usage;
    }
    // None of them made a folder or a file.
    EXPECT_TRUE(fs::is_empty(home.path()));
}

}  // namespace
}  // namespace kavri::kavricommandlinetest
