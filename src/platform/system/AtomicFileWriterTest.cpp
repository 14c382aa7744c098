/*
 * Checks the unflushed replacement against what may already stand at the path: nothing, an empty
 * file, a longer 0644 file, a symbolic link or a folder. Each case runs in a fresh ScratchFolder,
 * then checks the bytes, type and 0600 mode at the path and every name left in the folder.
 */
#include "platform/system/AtomicFileWriter.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "platform/errors/SystemError.hpp"
#include "platform/system/WholeFile.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::atomicfilewritertest {
namespace {

using testing::ScratchFolder;

// The stream is a temporary, so the file is closed at the end of the statement, before the writer
// runs.
void put(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::optional<std::string> bytesOf(const std::filesystem::path& file) {
    return WholeFile::read(file, 1 << 20, WholeFile::Longer::refuse);
}

std::set<std::string> namesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Whatever stood at the path, the unflushed replacement leaves exactly the new 0600 file there
// and no temporary or old file beside it; a link is replaced, never written through.
TEST(AtomicFileWriterTest, UnflushedReplacementPutsTheWholeNewFileInPlaceOfWhatWasThere) {
    // Each case names what stood before, makes it in the folder, and lists every name expected
    // afterwards.
    const struct {
        const char* before;
        void (*make)(const std::filesystem::path& folder);
        std::set<std::string> left;
    } cases[] = {
        {"nothing", [](const std::filesystem::path&) {}, {"record"}},
        {"an empty file",
         [](const std::filesystem::path& folder) { put(folder / "record", ""); },
         {"record"}},
        {"a longer file",
         [](const std::filesystem::path& folder) {
             // Longer than the new text and 0644, so leftover bytes or an inherited mode would
             // show.
             put(folder / "record", "4242 /a much longer line than the new one");
             ::chmod((folder / "record").c_str(), 0644);
         },
         {"record"}},
        {"a link",
         [](const std::filesystem::path& folder) {
             put(folder / "other", "kept");
             // lstat below looks at the path itself, so the link must become a regular file while
             // its target keeps its bytes.
             std::filesystem::create_symlink(folder / "other", folder / "record");
         },
         {"record", "other"}},
    };
    for (const auto& example : cases) {
        ScratchFolder scratch;
        example.make(scratch.path());
        AtomicFileWriter::replaceUnflushed(scratch / "record", "77 /bin/true");
        EXPECT_EQ(bytesOf(scratch / "record"), "77 /bin/true") << example.before;
        struct stat info {};
        ASSERT_EQ(::lstat((scratch / "record").c_str(), &info), 0) << example.before;
        EXPECT_TRUE(S_ISREG(info.st_mode)) << example.before;
        EXPECT_EQ(info.st_mode & 07777, 0600u) << example.before;
        EXPECT_EQ(namesIn(scratch.path()), example.left) << example.before;
        if (example.left.count("other") != 0) {
            EXPECT_EQ(bytesOf(scratch / "other"), "kept");
        }
    }
}

// A folder at the path is not swapped and the rename over it fails, so SystemError comes out and
// the temporary file is deleted; the folder keeps its contents.
TEST(AtomicFileWriterTest, UnflushedReplacementOfAFolderFailsAndLeavesTheFolder) {
    ScratchFolder scratch;
    std::filesystem::create_directory(scratch / "record");
    put(scratch / "record" / "inside", "x");
    EXPECT_THROW(AtomicFileWriter::replaceUnflushed(scratch / "record", "77 /bin/true"),
                 SystemError);
    EXPECT_EQ(namesIn(scratch.path()), std::set<std::string>{"record"});
    EXPECT_EQ(bytesOf(scratch / "record" / "inside"), "x");
}

}  // namespace
}  // namespace kavri::atomicfilewritertest
