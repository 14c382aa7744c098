/*
 * Tests bounded whole-file reads, the refusal of links, FIFOs and folders, FileDescriptor
 * ownership and the UUID text form. It works against files in a scratch folder.
 */
#include "platform/system/WholeFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/system/FileDescriptor.hpp"
#include "platform/system/UuidText.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::wholefiletest {
namespace {

using testing::ScratchFolder;
using Longer = WholeFile::Longer;
using FinalLink = WholeFile::FinalLink;

// The temporary stream is closed at the end of the statement, so the file is complete before any
// read.
void put(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(WholeFileTest, ReadsWithinTheBoundAndRefusesOrCutsBeyondIt) {
    ScratchFolder scratch;
    put(scratch / "four", "abcd");
    put(scratch / "empty", "");
    // Four bytes against a bound of 4 fit exactly. A bound of 3 gives none (refuse) or "abc"
    // (cut). An empty file with a bound of 0 gives "" rather than none.
    const struct {
        const char* name;
        std::size_t bound;
        Longer longer;
        std::optional<std::string> expected;
    } cases[] = {
        {"four", 4, Longer::refuse, "abcd"}, {"four", 3, Longer::refuse, std::nullopt},
        {"four", 3, Longer::cut, "abc"},     {"four", 100, Longer::cut, "abcd"},
        {"empty", 0, Longer::refuse, ""},    {"missing", 10, Longer::cut, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WholeFile::read(scratch / c.name, c.bound, c.longer), c.expected)
            << c.name << " " << c.bound;
    }
}

TEST(WholeFileTest, RefusesWhatIsNotARegularFileWithoutHanging) {
    ScratchFolder scratch;
    put(scratch / "target", "x");
    std::filesystem::create_symlink(scratch / "target", scratch / "link");
    // The FIFO never gets a writer. read must return none without blocking in its open.
    ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(WholeFile::read(scratch / "link", 10, Longer::refuse), "x");
    EXPECT_EQ(WholeFile::read(scratch / "link", 10, Longer::refuse, FinalLink::refuse),
              std::nullopt);
    EXPECT_EQ(WholeFile::read(scratch / "fifo", 10, Longer::refuse), std::nullopt);
    // The scratch folder itself is a directory and is refused as not a regular file.
    EXPECT_EQ(WholeFile::read(scratch.path(), 10, Longer::refuse), std::nullopt);
}

TEST(FileDescriptorTest, ClosesOnceWhateverPathItTakes) {
    ScratchFolder scratch;
    put(scratch / "file", "x");
    FileDescriptor first = FileDescriptor::open(scratch / "file", O_RDONLY);
    ASSERT_TRUE(first);
    const int fd = first.get();
    // Descriptors come back with close-on-exec set.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    FileDescriptor second(std::move(first));
    // The move leaves the source empty, so only second closes the descriptor.
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), fd);
    // Assigning an empty descriptor closes the old one; fcntl answering -1 shows it is closed.
    second = FileDescriptor();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed by the move assignment
    EXPECT_FALSE(FileDescriptor::open(scratch / "missing", O_RDONLY));
    // A failed open leaves the open's errno for the caller.
    EXPECT_EQ(errno, ENOENT);
}

TEST(UuidTextTest, IsAFreshVersionFourUuidInCapitals) {
    const std::string text = randomUuidText();
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(text[i], '-');
        } else {
            EXPECT_TRUE(std::isdigit(text[i]) || (text[i] >= 'A' && text[i] <= 'F')) << text;
        }
    }
    // Index 14 is the version digit set from byte 6.
    EXPECT_EQ(text[14], '4');
    // Index 19 is the variant digit, which can only be 8, 9, A or B.
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
    // Two calls must differ.
    EXPECT_NE(randomUuidText(), text);
}

}  // namespace
}  // namespace kavri::wholefiletest
