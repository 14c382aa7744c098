/*
 * Checks where the holder lock files lie, that BackendAtRest reads each of them and the job line,
 * and how hold and any behave under another process's locks. The locks come from a child process,
 * so the code sees them as another program's; a scratch folder gives each test fresh files.
 */
#include "backend/jobs/ComputerJobsHeld.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "backend/jobs/BackendAtRest.hpp"
#include "backend/jobs/PrivateBetaInferenceJobQueue.hpp"
#include "platform/testing/LockHoldingChild.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri {
namespace {

class JobsHeldTest : public ::testing::Test {
  protected:
    JobsHeldTest() { std::filesystem::create_directory(models_); }

    std::filesystem::path state() const { return folder_.path(); }

    testing::ScratchFolder folder_;
    const std::filesystem::path models_ = folder_ / "models";
};

TEST_F(JobsHeldTest, HolderFilesLieWhereEveryProgramLooks) {
    const auto line = PrivateBetaInferenceJobQueue::sharedJobLine(state());
    EXPECT_EQ(line, state() / "job-line.lock");
    EXPECT_EQ(ComputerJobsHeld::forJobLine(line).file, state() / "jobs-held.lock");
    EXPECT_EQ(ComputerJobsHeld::forRecordingBeside(line).file, state() / "recording-held.lock");
    EXPECT_EQ(ComputerJobsHeld::forModelsRoot(models_).file, models_ / "installs-held.lock");

    const BackendAtRest atRest(state(), models_);
    EXPECT_EQ(atRest.jobLine, line);
    ASSERT_EQ(atRest.held.size(), 3u);
    EXPECT_EQ(atRest.held[0].file, state() / "recording-held.lock");
    EXPECT_EQ(atRest.held[1].file, state() / "jobs-held.lock");
    EXPECT_EQ(atRest.held[2].file, models_ / "installs-held.lock");
}

TEST_F(JobsHeldTest, EachLockFileHeldByAnotherProgramKeepsTheBackendFromRest) {
    const BackendAtRest atRest(state(), models_);
    EXPECT_TRUE(atRest.now());
    // A fresh installation is left with the four empty files.
    for (const auto& held : atRest.held) EXPECT_TRUE(std::filesystem::exists(held.file));
    EXPECT_TRUE(std::filesystem::exists(atRest.jobLine));

    struct Case {
        std::filesystem::path file;
        bool exclusive;
    };
    // The three holder files are taken shared, as holders take them, and the job line exclusively,
    // as a running job takes it. Each on its own keeps the backend from rest.
    const Case cases[] = {
        {state() / "recording-held.lock", false},
        {state() / "jobs-held.lock", false},
        {models_ / "installs-held.lock", false},
        {state() / "job-line.lock", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        testing::LockHoldingChild otherProgram(c.file, c.exclusive);
        EXPECT_FALSE(atRest.now());
        // any must see only the file that the child holds.
        for (const auto& held : atRest.held) EXPECT_EQ(held.any(), held.file == c.file);
        if (!c.exclusive) {
            // Shared holders do not exclude each other, and the test leaves the other's lock.
            auto mine = ComputerJobsHeld{c.file}.hold();
            EXPECT_NE(mine, nullptr);
            mine.reset();
            // Once this program's shared lock is gone, the child's lock still makes the exclusive
            // try fail.
            EXPECT_TRUE(ComputerJobsHeld{c.file}.any());
        }
        otherProgram.release();
        EXPECT_TRUE(atRest.now());
    }
}

TEST_F(JobsHeldTest, AHoldGivesUpAfterAboutASecondWhileAnotherProgramHoldsTheFileExclusively) {
    const auto holder = ComputerJobsHeld::forJobLine(state() / "job-line.lock");
    testing::LockHoldingChild exclusive(holder.file, true);
    const auto started = std::chrono::steady_clock::now();
    // hold keeps trying while the exclusive lock stands, then answers null.
    EXPECT_EQ(holder.hold(), nullptr);
    // A thousand tries, a millisecond apart.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(999));
    exclusive.release();
    // Once the child lets go, the shared hold succeeds, and any's exclusive try is refused until
    // this hold is released.
    auto held = holder.hold();
    EXPECT_NE(held, nullptr);
    EXPECT_TRUE(holder.any());
    held->release();
    EXPECT_FALSE(holder.any());
}

TEST_F(JobsHeldTest, FilesThatCannotBeOpenedHoldNobody) {
    const auto missing = folder_ / "missing";
    // With no folder, no file opens: the backend counts as at rest, and nothing is created.
    EXPECT_TRUE(BackendAtRest(missing, missing / "models").now());
    EXPECT_FALSE(std::filesystem::exists(missing));
    const auto holder = ComputerJobsHeld::forJobLine(missing / "job-line.lock");
    EXPECT_FALSE(holder.any());
    EXPECT_EQ(holder.hold(), nullptr);
}

}  // namespace
}  // namespace kavri
