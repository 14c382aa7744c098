/*
 * Tests FolderTree::remove on a tree holding links to a folder and a file outside it. It checks
 * that only the tree goes, that removing it again succeeds and that a link at the path is refused.
 * It also tests WholeFile's sized reads. These refuse a file longer than the bound or the buffer,
 * refuse a link with ELOOP and refuse a folder with EINVAL.
 */
#include "platform/system/FolderTree.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <vector>

#include "platform/system/WholeFile.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;

TEST(FolderTreeTest, DeletesEverythingBelowWithoutFollowingLinks) {
    testing::ScratchFolder scratch;
    const auto outside = scratch / "outside";
    fs::create_directories(outside / "kept");
    std::ofstream(outside / "kept" / "file") << "kept";
    const auto tree = scratch / "tree";
    fs::create_directories(tree / "inner" / "deeper");
    std::ofstream(tree / "inner" / "deeper" / "file") << "gone";
    std::ofstream(tree / "file") << "gone";
    fs::create_directory_symlink(outside / "kept", tree / "link-to-folder");
    fs::create_symlink(outside / "kept" / "file", tree / "inner" / "link-to-file");

    FolderTree::remove(tree);
    // symlink_status is used so that a dangling link left at tree would still count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    // The file behind both links survives, so neither link was followed.
    EXPECT_TRUE(fs::exists(outside / "kept" / "file"));
    EXPECT_NO_THROW(FolderTree::remove(tree)) << "nothing there is no failure";

    fs::create_directory_symlink(outside, scratch / "link");
    EXPECT_EQ(testing::thrownErrorNumber([&] { FolderTree::remove(scratch / "link"); }), ENOTDIR);
    // The link at the path is refused without deleting anything it points to.
    EXPECT_TRUE(fs::exists(outside / "kept" / "file"));
}

TEST(FolderTreeTest, SizedReadComparesTheSizeBeforeReading) {
    testing::ScratchFolder scratch;
    std::ofstream(scratch / "ten") << "0123456789";
    EXPECT_EQ(WholeFile::readSized(scratch / "ten", 10), "0123456789");
    // A 10-byte file against a bound of 9 gives no result, not its first 9 bytes.
    EXPECT_EQ(WholeFile::readSized(scratch / "ten", 9), std::nullopt);
    std::ofstream(scratch / "empty").flush();
    // An empty file fits a bound of 0.
    EXPECT_EQ(WholeFile::readSized(scratch / "empty", 0), "");
    EXPECT_EQ(testing::thrownErrorNumber([&] { WholeFile::readSized(scratch / "missing", 9); }),
              ENOENT);
    fs::create_symlink(scratch / "ten", scratch / "link");
    EXPECT_EQ(testing::thrownErrorNumber([&] { WholeFile::readSized(scratch / "link", 90); }),
              ELOOP);
    EXPECT_EQ(testing::thrownErrorNumber([&] { WholeFile::readSized(scratch.path(), 90); }),
              EINVAL);
}

TEST(FolderTreeTest, SizedReadIntoABufferTakesWhatFits) {
    testing::ScratchFolder scratch;
    std::ofstream(scratch / "ten") << "0123456789";
    std::ofstream(scratch / "empty").flush();
    // Each case gives a file, a buffer size and the count expected to be filled, which is absent
    // when the file does not fit. A buffer larger than the file is only partly filled, as with 10
    // bytes of 64.
    const struct {
        const char* name;
        std::size_t buffer;
        std::optional<std::size_t> filled;
    } cases[] = {{"ten", 10, 10},
                 {"ten", 9, std::nullopt},
                 {"ten", 64, 10},
                 {"empty", 0, 0},
                 {"empty", 4, 0}};
    for (const auto& c : cases) {
        // The buffer is prefilled, so a comparison shows which bytes the read wrote.
        std::vector<std::uint8_t> buffer(c.buffer, 0xee);
        EXPECT_EQ(WholeFile::readSizedInto(scratch / c.name, buffer), c.filled)
            << c.name << " " << c.buffer;
        // Only the cases that fill ten bytes check the content, comparing those ten bytes.
        if (c.filled == 10u) {
            EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 10), "0123456789");
        }
    }
    std::vector<std::uint8_t> buffer(90);
    EXPECT_EQ(
        testing::thrownErrorNumber([&] { WholeFile::readSizedInto(scratch / "missing", buffer); }),
        ENOENT);
    fs::create_symlink(scratch / "ten", scratch / "link");
    EXPECT_EQ(
        testing::thrownErrorNumber([&] { WholeFile::readSizedInto(scratch / "link", buffer); }),
        ELOOP);
}

}  // namespace
}  // namespace kavri
