/*
 * Tests OwnerOnlyFolder. Folders come out exactly 0700 under a restrictive umask, and existing
 * folders are accepted only when intermediates are made. The runtime check refuses folders that
 * are open to others, links or not directories, and runtime() follows XDG_RUNTIME_DIR.
 */
#include "platform/system/OwnerOnlyFolder.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/errors/SystemError.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri {
namespace {

using testing::ScratchFolder;

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    // lstat looks at a link itself rather than its target. The 07777 mask drops the file-type
    // bits.
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

TEST(OwnerOnlyFolderTest, MakesExactlyOwnerOnlyFoldersWhateverTheUmask) {
    ScratchFolder scratch;
    // The mask is 0277, so mkdir alone would give 0700 & ~0277 = 0500; only the chmod after mkdir
    // brings it to 0700.
    const mode_t previous = ::umask(0077 | 0200);  // even the owner's write bit masked
    OwnerOnlyFolder::make(scratch / "a/b/c", true);
    OwnerOnlyFolder::make(scratch / "a/b/c", true);  // existing folders are fine
    ::umask(previous);
    EXPECT_EQ(modeOf(scratch / "a"), 0700u);
    EXPECT_EQ(modeOf(scratch / "a/b/c"), 0700u);
    // Without intermediates, a folder that already exists is an error.
    EXPECT_EQ(testing::thrownErrorNumber([&] { OwnerOnlyFolder::make(scratch / "a", false); }),
              EEXIST);
    std::ofstream(scratch / "file") << "x";
    // Making "file" meets EEXIST, and stat shows it is no directory, so that EEXIST is thrown.
    EXPECT_EQ(
        testing::thrownErrorNumber([&] { OwnerOnlyFolder::make(scratch / "file/below", true); }),
        EEXIST);
}

TEST(OwnerOnlyFolderTest, RuntimeFolderIsOursOrRefused) {
    ScratchFolder scratch;
    EXPECT_EQ(OwnerOnlyFolder::requireRuntime(scratch / "fresh"), scratch / "fresh");
    EXPECT_EQ(modeOf(scratch / "fresh"), 0700u);
    // A folder that already exists and passes the check is accepted again.
    EXPECT_EQ(OwnerOnlyFolder::requireRuntime(scratch / "fresh"), scratch / "fresh");

    std::filesystem::create_directory(scratch / "open");
    ::chmod((scratch / "open").c_str(), 0755);
    // A link to a good folder is still refused, because lstat sees the link.
    std::filesystem::create_directory_symlink(scratch / "fresh", scratch / "link");
    std::ofstream(scratch / "file") << "x";
    for (const char* name : {"open", "link", "file"}) {
        EXPECT_EQ(
            testing::thrownErrorNumber([&] { OwnerOnlyFolder::requireRuntime(scratch / name); }),
            EACCES)
            << name;
    }
}

TEST(OwnerOnlyFolderTest, RuntimeFolderFollowsXdgRuntimeDir) {
    ScratchFolder scratch;
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string previous = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", scratch.path().c_str(), 1);
    // With the variable set to an absolute path, runtime() appends "kavri" to it and makes that
    // folder.
    EXPECT_EQ(OwnerOnlyFolder::runtime(), scratch / "kavri");
    if (saved) {
        ::setenv("XDG_RUNTIME_DIR", previous.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
}

}  // namespace
}  // namespace kavri
