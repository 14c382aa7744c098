/*
 * Tests the Linux accelerator assembly in a scratch folder. A fixture writes one CPU module below
 * the modules folder and builds the inference program's assembly over the real hardware probe. The
 * tests then check where files are laid and with which modes, that a held lock makes a second
 * assembly wait, which paths the layout treats as programs, and how the version string is joined.
 */
#include "probe/LinuxAccelerators.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "inference/runtime/testing/ModuleFolderFixture.hpp"
#include "platform/testing/LockHoldingChild.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "probe/LinuxHardwareProbe.hpp"

namespace kavri::linuxacceleratorstest {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;
using testing::writeModule;

// lstat reads a symbolic link's own mode, not its target's. The 07777 mask drops the file-type
// bits and keeps the permission, setuid, setgid and sticky bits, so the result compares directly
// with 0700. If lstat fails, the test records a failure and this returns the zeroed struct's 0.
mode_t modeOf(const fs::path& path) {
    struct stat facts {};
    EXPECT_EQ(::lstat(path.c_str(), &facts), 0) << path;
    return facts.st_mode & 07777;
}

class LinuxAcceleratorsTest : public ::testing::Test {
  protected:
    AcceleratorAssembly assembly() const {
        return LinuxAccelerators::assembly(modules, state, std::make_shared<LinuxHardwareProbe>());
    }
    void writeCpuModule() const {
        // bin/whisper-cli ends in an engine program's file name and share/README does not, so the
        // laid module holds one file of each mode. The architecture is this computer's.
        writeModule(modules / "whisper-cpu", "whisper-cpu", "whisper.cpp", ComputeBackend::cpu,
                    {{"bin/whisper-cli", "#!/bin/sh\n"}, {"share/README", "r"}}, "r1",
                    LinuxAccelerators::architecture());
    }

    ScratchFolder scratch;
    fs::path modules = scratch / "Accelerators";
    fs::path state = scratch / "State";
    // The state folder of the inference program's assembly, the one LinuxAccelerators::assembly
    // names below state.
    fs::path folder = state / "engines-kavri-inference";
};

TEST_F(LinuxAcceleratorsTest, AssemblesIntoTheInferenceProgramsFolderProgramsExecutable) {
    writeCpuModule();
    const auto engines = LinuxAccelerators::assembleExclusively(assembly());
    const auto laid = folder / "accelerators" / "whisper.cpp";
    ASSERT_EQ(engines.at("whisper.cpp").folder, laid);
    // 0700 because the last path part, whisper-cli, is one of the engine programs; the README that
    // follows gets 0600 as any other file.
    EXPECT_EQ(modeOf(laid / "bin/whisper-cli"), 0700U);
    EXPECT_EQ(modeOf(laid / "share/README"), 0600U);
    EXPECT_TRUE(fs::exists(folder / "accelerators.json"));
    // The lock file stays in the state folder after the assembly ends.
    EXPECT_TRUE(fs::exists(folder / LinuxAccelerators::lockFileName));
}

TEST_F(LinuxAcceleratorsTest, AnAssemblyWaitsWhileAnotherHoldsTheLock) {
    writeCpuModule();
    // The folder is made first so the lock file can be created and held in it before any assembly
    // starts.
    fs::create_directories(folder);
    testing::LockHoldingChild other(folder / LinuxAccelerators::lockFileName, true);
    auto assembled = std::async(std::launch::async,
                                [&] { return LinuxAccelerators::assembleExclusively(assembly()); });
    // After 200 ms the assembly must still be waiting, and nothing may have been laid under
    // accelerators yet.
    EXPECT_EQ(assembled.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_FALSE(fs::exists(folder / "accelerators"));
    other.release();
    // Once the lock is released, the waiting assembly finishes and answers the single engine of
    // the one module.
    EXPECT_EQ(assembled.get().size(), 1U);
}

TEST(LinuxAcceleratorLayoutTest, ProgramsAreKnownByTheirLastPathPart) {
    LinuxAcceleratorLayout layout(LinuxAccelerators::enginePrograms());
    // A path counts as a program only when its last part equals a program name.
    // "whisper-cli/README" ends in README, and "whisper-cli.txt" is not an exact match.
    for (const auto* yes : {"whisper-cli", "bin/whisper-cli", "a/b/llama-completion",
                            "kavri-speaker-embed", "bin/kavri-parakeet-mlx"}) {
        EXPECT_TRUE(layout.needsRuntimeLibraries(yes)) << yes;
    }
    for (const auto* no : {"whisper-cli/README", "lib/libwhisper.so", "whisper-cli.txt", ""}) {
        EXPECT_FALSE(layout.needsRuntimeLibraries(no)) << no;
    }
}

TEST(LinuxAcceleratorsVersionTest, JoinsVersionAndBuildWhenBothArePresent) {
    // Joined with "+" only when both parts are present; an empty version or an empty build gives
    // none.
    EXPECT_EQ(LinuxAccelerators::appVersion("0.1.0", "abc123"), "0.1.0+abc123");
    EXPECT_EQ(LinuxAccelerators::appVersion("0.1.0", ""), std::nullopt);
    EXPECT_EQ(LinuxAccelerators::appVersion("", "abc123"), std::nullopt);
}

}  // namespace
}  // namespace kavri::linuxacceleratorstest
