/*
 * Tests the owner-only file layer and the application support layout against the real POSIX
 * primitives. Failing primitives are swapped in where a crash or a refusal must be simulated.
 * Helpers read modes without following links, read whole files and list a folder sorted.
 * UsingPrimitives installs a set of primitives for one test and restores the default when it is
 * destroyed. The tests cover creating and tightening folders and refusing wrong types, other
 * owners and symbolic links. They also cover atomic writes that leave no temporary, one-time
 * placement that never overwrites, and racing placements with a single whole winner.
 */
#include "backend/host/FileSecurity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "backend/host/CompanionApplicationSupportLayout.hpp"
#include "backend/host/CompanionBackendError.hpp"
#include "backend/host/CompanionHost.hpp"
#include "backend/host/POSIXHostPrimitives.hpp"
#include "backend/host/UnavailableHostPrimitives.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri::filesecuritytest {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;

// Keeps 07777 rather than 0777, so a setuid, setgid or sticky bit would also break an expected
// 0600 or 0700; 0 when nothing is there.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

std::string contents(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The mode is set with chmod after writing, so it is exactly mode whatever the umask.
void put(const fs::path& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Sorted so comparisons do not depend on directory order.
    std::sort(names.begin(), names.end());
    return names;
}

// True when step throws a CompanionBackendError whose case is invalidOwnerOnlyState.
bool failsOwnerOnly(const std::function<void()>& step) {
    return testing::thrownCase<CompanionBackendError>(step) ==
           CompanionBackendError::Case::invalidOwnerOnlyState;
}

// Puts primitives in place for one test and the defaults back afterwards.
class UsingPrimitives {
  public:
    explicit UsingPrimitives(std::shared_ptr<CompanionHostPrimitives> primitives) {
        CompanionHost::setPrimitives(std::move(primitives));
    }
    // Null restores the default primitives, so later tests run on POSIX again even when this one
    // fails.
    ~UsingPrimitives() { CompanionHost::setPrimitives(nullptr); }
};

// POSIX primitives whose restriction of a hidden (temporary or pending) file fails, as if the
// process were stopped just before the file is moved into place.
class FailingBeforeRename : public POSIXHostPrimitives {
  public:
    void restrictToOwner(const fs::path& path) override {
        // Only names that start with a dot fail, so restricting the final target still works.
        if (path.filename().string().starts_with("."))
            throw CompanionBackendError::invalidOwnerOnlyState();
        POSIXHostPrimitives::restrictToOwner(path);
    }
};

// POSIX primitives that refuse every placement, as if the link failed after the bytes were
// written and flushed.
class RefusingPlacement : public POSIXHostPrimitives {
  public:
    // Throws on every call, so both the nameless route and the pending-name route fail after their
    // bytes are written.
    bool placeNew(const fs::path&, const fs::path&) override {
        throw CompanionBackendError::invalidOwnerOnlyState();
    }
};

TEST(CompanionApplicationSupportLayoutTest, CreatesOwnerOnlyFoldersButNoModels) {
    ScratchFolder scratch;
    const CompanionApplicationSupportLayout layout(scratch / "Support");
    // Each of the four fixed subfolders exists with mode 0700.
    for (const char* name : {"Runtime", "SealedJobs", "State", "Recordings"}) {
        EXPECT_EQ(modeOf(scratch / "Support" / name), 0700u) << name;
    }
    EXPECT_EQ(modeOf(layout.root), 0700u);
    // The models and imports paths are computed under Runtime but not created.
    EXPECT_EQ(layout.models, scratch / "Support" / "Runtime" / "Models");
    EXPECT_FALSE(fs::exists(layout.models));
    EXPECT_EQ(layout.imports(), layout.runtime / "Imports");
    EXPECT_FALSE(fs::exists(layout.imports()));
    EXPECT_EQ(layout.state, scratch / "Support" / "State");

    // A second argument moves models outside the root; it is still not created.
    const CompanionApplicationSupportLayout elsewhere(scratch / "Support",
                                                      scratch / "Shared models");
    EXPECT_EQ(elsewhere.models, scratch / "Shared models");
    EXPECT_FALSE(fs::exists(elsewhere.models));
}

TEST(CompanionApplicationSupportLayoutTest, TightensAnOpenFolder) {
    ScratchFolder scratch;
    fs::create_directories(scratch / "Support" / "State");
    ::chmod((scratch / "Support").c_str(), 0755);
    ::chmod((scratch / "Support" / "State").c_str(), 0775);
    // Existing 0755 and 0775 folders are narrowed to 0700 rather than refused.
    CompanionApplicationSupportLayout layout(scratch / "Support");
    EXPECT_EQ(modeOf(scratch / "Support"), 0700u);
    EXPECT_EQ(modeOf(scratch / "Support" / "State"), 0700u);
}

TEST(CompanionApplicationSupportLayoutTest, RefusesAFileWhereAFolderBelongs) {
    ScratchFolder scratch;
    fs::create_directories(scratch / "Support");
    // A regular file at the State path makes the layout fail with the owner-only case.
    put(scratch / "Support" / "State", "not a folder", 0600);
    EXPECT_TRUE(
        failsOwnerOnly([&] { CompanionApplicationSupportLayout layout(scratch / "Support"); }));
}

TEST(CompanionApplicationSupportLayoutTest, RefusesAnotherUsersFolderWithoutTouchingIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    ScratchFolder scratch;
    fs::create_directories(scratch / "Support" / "State");
    ::chmod((scratch / "Support" / "State").c_str(), 0755);
    // The folder now belongs to another user id, so the layout must refuse it.
    ASSERT_EQ(::chown((scratch / "Support" / "State").c_str(), 65534, 65534), 0);
    EXPECT_TRUE(
        failsOwnerOnly([&] { CompanionApplicationSupportLayout layout(scratch / "Support"); }));
    // The mode is unchanged, so the refusal comes before any chmod.
    EXPECT_EQ(modeOf(scratch / "Support" / "State"), 0755u);
}

TEST(CompanionApplicationSupportLayoutTest, UnavailableHostFailsAtTheFirstFolder) {
    ScratchFolder scratch;
    const auto unavailable = std::make_shared<UnavailableHostPrimitives>();
    UsingPrimitives using_(unavailable);
    EXPECT_TRUE(
        failsOwnerOnly([&] { CompanionApplicationSupportLayout layout(scratch / "Support"); }));
    EXPECT_FALSE(fs::exists(scratch / "Support"));
    // Each query answers no or none, or throws the owner-only case, while physical memory still
    // reports a positive size.
    EXPECT_FALSE(unavailable->isRunning(::getpid()));
    EXPECT_EQ(unavailable->availableBytes(scratch.path()), std::nullopt);
    EXPECT_EQ(unavailable->executablePath(::getpid()), std::nullopt);
    EXPECT_TRUE(failsOwnerOnly([&] { unavailable->tryLock(scratch / "a.lock", true); }));
    EXPECT_TRUE(failsOwnerOnly([&] { unavailable->placeNew(scratch / "a", scratch / "b"); }));
    EXPECT_GT(unavailable->physicalMemory(), 0u);
}

TEST(FileSecurityTest, OwnerOnlyChecks) {
    ScratchFolder scratch;
    const auto file = scratch / "file";
    put(file, "x", 0640);
    // 0640 has a group bit, so the check fails until restrictToOwner sets 0600.
    EXPECT_TRUE(failsOwnerOnly([&] { FileSecurity::requireOwnerOnlyFile(file); }));
    FileSecurity::restrictToOwner(file);
    EXPECT_EQ(modeOf(file), 0600u);
    FileSecurity::requireOwnerOnlyFile(file);
    // A file fails the directory check, and below a folder fails the file check.
    EXPECT_TRUE(failsOwnerOnly([&] { FileSecurity::requireOwnerOnlyDirectory(file); }));

    const auto folder = scratch / "folder";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0750);
    EXPECT_TRUE(failsOwnerOnly([&] { FileSecurity::requireOwnerOnlyDirectory(folder); }));
    FileSecurity::restrictToOwner(folder);
    EXPECT_EQ(modeOf(folder), 0700u);
    FileSecurity::requireOwnerOnlyDirectory(folder);
    EXPECT_TRUE(failsOwnerOnly([&] { FileSecurity::requireOwnerOnlyFile(folder); }));

    // A missing entry gives the owner-only case for both restricting and checking, not a
    // SystemError.
    EXPECT_TRUE(failsOwnerOnly([&] { FileSecurity::restrictToOwner(scratch / "missing"); }));
    EXPECT_TRUE(failsOwnerOnly([&] { FileSecurity::requireOwnerOnlyFile(scratch / "missing"); }));

    // A symbolic link is judged itself, never its target.
    fs::create_symlink(file, scratch / "link");
    EXPECT_TRUE(failsOwnerOnly([&] { FileSecurity::requireOwnerOnlyFile(scratch / "link"); }));
    // Restricting through the link throws SystemError, and the target keeps its 0600.
    EXPECT_THROW(FileSecurity::restrictToOwner(scratch / "link"), SystemError);
    EXPECT_EQ(modeOf(file), 0600u);
}

TEST(FileSecurityTest, CreatesOwnerOnlyFolders) {
    ScratchFolder scratch;
    FileSecurity::createOwnerOnlyDirectory(scratch / "a" / "b" / "c", true);
    EXPECT_EQ(modeOf(scratch / "a"), 0700u);
    EXPECT_EQ(modeOf(scratch / "a" / "b" / "c"), 0700u);
    // Repeating with intermediate folders allowed succeeds on an existing folder. Without them, an
    // existing folder or a missing parent throws SystemError.
    FileSecurity::createOwnerOnlyDirectory(scratch / "a" / "b" / "c", true);  // already there
    EXPECT_THROW(FileSecurity::createOwnerOnlyDirectory(scratch / "a" / "b" / "c", false),
                 SystemError);
    EXPECT_THROW(FileSecurity::createOwnerOnlyDirectory(scratch / "x" / "y", false), SystemError);
    // A file in the parent position fails as well.
    put(scratch / "plain", "", 0600);
    EXPECT_THROW(FileSecurity::createOwnerOnlyDirectory(scratch / "plain" / "inner", true),
                 SystemError);
}

TEST(FileSecurityTest, WriteOwnerOnlyReplacesAndRestricts) {
    ScratchFolder scratch;
    const auto file = scratch / "state.json";
    put(file, "old", 0644);
    // A 0644 file is replaced and ends at 0600, with no temporary left beside it.
    FileSecurity::writeOwnerOnly("new", file);
    EXPECT_EQ(contents(file), "new");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{"state.json"});
}

TEST(FileSecurityTest, AWriteInterruptedBeforeTheRenameKeepsTheOldFile) {
    ScratchFolder scratch;
    const auto file = scratch / "state.json";
    put(file, "old", 0600);
    UsingPrimitives using_(std::make_shared<FailingBeforeRename>());
    // Restricting the temporary throws before the rename, so the old content stays and the
    // temporary is removed.
    EXPECT_TRUE(failsOwnerOnly([&] { FileSecurity::writeOwnerOnly("new", file); }));
    EXPECT_EQ(contents(file), "old");
    EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{"state.json"});
}

TEST(FileSecurityTest, AFailedWriteLeavesNothingBehind) {
    ScratchFolder scratch;
    // A missing folder fails the write with SystemError and leaves nothing in scratch.
    EXPECT_THROW(FileSecurity::writeOwnerOnly("x", scratch / "missing folder" / "file"),
                 SystemError);
    EXPECT_TRUE(entries(scratch.path()).empty());
}

TEST(FileSecurityTest, WriteWithOptions) {
    ScratchFolder scratch;
    const auto file = scratch / "file";
    FileSecurity::write("first", file, FileSecurity::WriteOption::withoutOverwriting);
    EXPECT_EQ(modeOf(file), 0600u);
    try {
        // withoutOverwriting refuses an existing file with EEXIST and keeps its content.
        FileSecurity::write("second", file, FileSecurity::WriteOption::withoutOverwriting);
        FAIL() << "overwrote";
    } catch (const SystemError& error) {
        EXPECT_EQ(error.errorNumber(), EEXIST);
    }
    EXPECT_EQ(contents(file), "first");
    ::chmod(file.c_str(), 0644);
    // Both atomic options replace a file loosened to 0644 and restore 0600.
    FileSecurity::write("third", file, FileSecurity::WriteOption::atomic);
    EXPECT_EQ(contents(file), "third");
    EXPECT_EQ(modeOf(file), 0600u);
    ::chmod(file.c_str(), 0644);
    FileSecurity::write("fourth", file, FileSecurity::WriteOption::atomicUnflushed);
    EXPECT_EQ(contents(file), "fourth");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(entries(scratch.path()).size(), 1u);  // no temporary file left
}

TEST(FileSecurityTest, PlacesOnceAndNeverOverwrites) {
    ScratchFolder scratch;
    const auto file = scratch / "0.sealed";
    EXPECT_TRUE(FileSecurity::placeOwnerOnlyOnce("sealed bytes", file));
    EXPECT_EQ(contents(file), "sealed bytes");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{"0.sealed"});

    // A second placement returns false and leaves the first bytes in place.
    EXPECT_FALSE(FileSecurity::placeOwnerOnlyOnce("other bytes", file));
    EXPECT_EQ(contents(file), "sealed bytes");
    EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{"0.sealed"});

    UsingPrimitives using_(std::make_shared<RefusingPlacement>());
    // A refused link passes on the owner-only case and leaves no pending or partial file.
    EXPECT_TRUE(
        failsOwnerOnly([&] { FileSecurity::placeOwnerOnlyOnce("x", scratch / "1.sealed"); }));
    EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{"0.sealed"});
}

TEST(FileSecurityTest, PlacesOwnerOnlyWhateverTheMaskAndUnflushedOnceAsWell) {
    ScratchFolder scratch;
    // umask 0277 would turn a created 0600 file into 0400; the result must still be 0600.
    const mode_t previous = ::umask(0277);
    // 70 000 bytes placed with Flush::none must still arrive whole.
    const bool placed = FileSecurity::placeOwnerOnlyOnce(
        std::string(70'000, 'c'), scratch / "1.chunk.sealed", FileSecurity::Flush::none);
    ::umask(previous);
    EXPECT_TRUE(placed);
    EXPECT_FALSE(FileSecurity::placeOwnerOnlyOnce("other", scratch / "1.chunk.sealed",
                                                  FileSecurity::Flush::none));
    EXPECT_EQ(contents(scratch / "1.chunk.sealed"), std::string(70'000, 'c'));
    EXPECT_EQ(modeOf(scratch / "1.chunk.sealed"), 0600u);
    EXPECT_NO_THROW(FileSecurity::requireOwnerOnlyFile(scratch / "1.chunk.sealed"));
    EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{"1.chunk.sealed"});

    // A missing folder fails with SystemError rather than a false return, and leaves the existing
    // entry alone.
    EXPECT_THROW(FileSecurity::placeOwnerOnlyOnce("x", scratch / "missing" / "2.chunk.sealed"),
                 SystemError);
    EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{"1.chunk.sealed"});
}

TEST(FileSecurityTest, RacingPlacementsOfOneNameLeaveExactlyOneWholeWinner) {
    ScratchFolder scratch;
    const auto file = scratch / "race.sealed";
    constexpr int writers = 6;
    std::vector<std::string> bytes;
    // Each writer's 200 000 bytes are one distinct letter, so the file shows which writer won and
    // whether any content got mixed.
    for (int w = 0; w < writers; ++w)
        bytes.push_back(std::string(200'000, static_cast<char>('a' + w)));
    std::vector<int> placed(writers, 0);
    {
        // The jthreads join when this block ends, before the checks read placed.
        std::vector<std::jthread> threads;
        for (int w = 0; w < writers; ++w) {
            threads.emplace_back([&, w] {
                placed[static_cast<std::size_t>(w)] =
                    FileSecurity::placeOwnerOnlyOnce(bytes[static_cast<std::size_t>(w)], file);
            });
        }
    }
    // Exactly one call returns true; the other five find the name taken.
    ASSERT_EQ(std::count(placed.begin(), placed.end(), 1), 1);
    const auto winner = std::find(placed.begin(), placed.end(), 1) - placed.begin();
    EXPECT_EQ(contents(file), bytes[static_cast<std::size_t>(winner)]);
    // The losers leave no pending files behind.
    EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{"race.sealed"});
}

}  // namespace
}  // namespace kavri::filesecuritytest
