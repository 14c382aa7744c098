/*
 * Runs the built kavri-accelerators program as a child process with its standard output and error
 * sent to scratch files. It checks the output and exit status for the probe command, for malformed
 * argument lists, and for assembling a module folder into the inference program's state under the
 * scratch data home.
 */
#include <gtest/gtest.h>

#include "inference/runtime/AcceleratorsCommand.hpp"
#include "inference/runtime/testing/ModuleFolderFixture.hpp"
#include "platform/system/FileDescriptor.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/system/SpawnedProgram.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "probe/LinuxAccelerators.hpp"

#include <fcntl.h>

namespace kavri::kavriacceleratorsprogramtest {
namespace {

namespace fs = std::filesystem;

// The exit status and the bytes the child wrote to standard output and standard error.
struct Ran {
    int status;
    std::string output, failure;
};

class KavriAcceleratorsProgramTest : public ::testing::Test {
  protected:
    Ran run(const std::vector<std::string>& arguments) {
        const auto out = scratch / "out", err = scratch / "err";
        const FileDescriptor output = FileDescriptor::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const FileDescriptor error = FileDescriptor::open(err, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        SpawnRequest request;
        request.executable = ownProgramFolder() / "kavri-accelerators";
        request.arguments = arguments;
        // HOME and XDG_DATA_HOME point into the scratch folder, so the state the program writes
        // lands there, and PATH is fixed.
        request.environment = {{"HOME", scratch.path().native()},
                               {"XDG_DATA_HOME", (scratch / "data").native()},
                               {"PATH", "/usr/bin:/bin"}};
        request.standardOutput = output.get();
        request.standardError = error.get();
        // waitForEnd returns only after the child has ended, so both files are complete before
        // they are read.
        const auto end = SpawnedProgram::start(request, {})->waitForEnd();
        // A signal counts as a failure, but the status is still returned for the checks that
        // follow.
        EXPECT_FALSE(end.signalled);
        return {end.status, testing::fileBytes(out), testing::fileBytes(err)};
    }

    testing::ScratchFolder scratch;
};

TEST_F(KavriAcceleratorsProgramTest, ProbePrintsTheProcessor) {
    const auto ran = run({"probe"});
    EXPECT_EQ(ran.status, 0);
    // The comparison is byte for byte, so indentation, key order and the trailing newline all
    // matter.
    EXPECT_EQ(ran.output,
              "[\n  {\n    \"backend\" : \"cpu\",\n    \"kind\" : \"cpu\",\n    \"name\" : "
              "\"CPU\",\n    \"physicalID\" : \"cpu\"\n  }\n]\n");
    EXPECT_EQ(ran.failure, "");
}

TEST_F(KavriAcceleratorsProgramTest, BadArgumentsPrintTheUsage) {
    // No arguments, an extra argument, and --modules without its folder must each give status 2,
    // nothing on standard output and the usage on standard error.
    for (const auto& arguments :
         std::vector<std::vector<std::string>>{{}, {"probe", "extra"}, {"assemble", "--modules"}}) {
        const auto ran = run(arguments);
        EXPECT_EQ(ran.status, 2);
        EXPECT_EQ(ran.output, "");
        // A character, not "\n": GCC 12's -O3 sees a copy out of bounds in that concatenation (a
        // false -Warray-bounds).
        EXPECT_EQ(ran.failure, std::string(AcceleratorsCommand::usage) + '\n');
    }
}

TEST_F(KavriAcceleratorsProgramTest, AssemblesIntoTheInferenceProgramsState) {
    // The module is written for the architecture uname reports, the same value LinuxAccelerators
    // gives the assembly.
    testing::writeModule(scratch / "modules/cpu", "whisper-cpu", "whisper.cpp", ComputeBackend::cpu,
                         {{"bin/whisper-cli", "x"}}, "r1", LinuxAccelerators::architecture());
    const auto ran = run({"assemble", "--modules", (scratch / "modules").native()});
    EXPECT_EQ(ran.failure, "");
    ASSERT_EQ(ran.status, 0);
    // The assembled program folder sits under XDG_DATA_HOME; its copied binary and the module name
    // in the output show the assembly ran.
    const auto folder =
        scratch / "data/kavri/State/engines-kavri-inference/accelerators/whisper.cpp";
    EXPECT_TRUE(fs::exists(folder / "bin/whisper-cli"));
    EXPECT_NE(ran.output.find("\"module\" : \"whisper-cpu\""), std::string::npos);
}

}  // namespace
}  // namespace kavri::kavriacceleratorsprogramtest
