/*
 * Tests FileCopy::replace in a scratch folder. It checks that a symbolic link at the target is
 * replaced while the file it points to is untouched. It checks that the copy carries exactly the
 * requested mode despite a restrictive umask. It also checks that a failure leaves no temporary
 * file behind.
 */
#include "platform/system/FileCopy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "platform/errors/SystemError.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::filecopytest {
namespace {

namespace fs = std::filesystem;

std::string bytesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

mode_t modeOf(const fs::path& path) {
    struct stat facts {};
    EXPECT_EQ(::lstat(path.c_str(), &facts), 0);
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type bits.
    return facts.st_mode & 07777;
}

TEST(FileCopyTest, ReplacesTheTargetWithTheBytesAndExactlyTheMode) {
    testing::ScratchFolder scratch;
    // Five million bytes is more than one 4 MiB piece, so the copy loop runs more than once.
    const std::string bytes(5'000'000, 'k');
    std::ofstream(scratch / "source", std::ios::binary) << bytes;
    std::ofstream(scratch / "outside") << "kept";
    fs::create_symlink(scratch / "outside", scratch / "target");
    // The temporary file is created 0600 and the umask strips more, so finding 0700 shows that
    // fchmod set the mode.
    const auto mask = ::umask(0077);
    FileCopy::replace(scratch / "source", scratch / "target", 0700);
    ::umask(mask);
    EXPECT_FALSE(fs::is_symlink(scratch / "target"));
    EXPECT_EQ(bytesOf(scratch / "target"), bytes);
    EXPECT_EQ(modeOf(scratch / "target"), 0700U);
    EXPECT_EQ(bytesOf(scratch / "outside"), "kept");
    FileCopy::replace(scratch / "source", scratch / "plain", 0600);
    EXPECT_EQ(modeOf(scratch / "plain"), 0600U);
    // source, outside, target and plain make four entries, so no temporary file is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 4);
}

TEST(FileCopyTest, AFailureLeavesNoTemporaryFile) {
    testing::ScratchFolder scratch;
    EXPECT_THROW(FileCopy::replace(scratch / "missing", scratch / "target", 0600), SystemError);
    std::ofstream(scratch / "source") << "x";
    fs::create_directories(scratch / "target/inside");
    // A folder with entries at target makes the rename fail after the bytes were copied, so the
    // cleanup path runs.
    EXPECT_THROW(FileCopy::replace(scratch / "source", scratch / "target", 0600), SystemError);
    // Only source and the target folder remain.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace kavri::filecopytest
