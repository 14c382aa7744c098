/*
 * Tests digestHolds and the replaceable check with a 300000-byte file and an altered copy that
 * differs in one middle byte. swapBytesBehindTheStamp puts bytes of equal length back under the
 * old times, so the stamp cannot change and only a fresh hash can tell the two apart. A true
 * answer after such a swap shows that the kept key answered, and a false answer shows that the
 * file was hashed again.
 */
#include "backend/models/RuntimeProgramIntegrity.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "platform/crypto/Sha256.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::runtimeprogramintegritytest {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& bytes) {
    // Truncates first, so the file holds exactly the new bytes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Rewrites the file with other bytes of the same length under the same modification time: a
// check that does not hash again cannot notice.
void swapBytesBehindTheStamp(const fs::path& path, const std::string& bytes) {
    // Reads the access and modification times before writing, then restores both with utimensat.
    // Keeping the length equal is left to the caller.
    struct stat facts {};
    ASSERT_EQ(::stat(path.c_str(), &facts), 0);
    writeFile(path, bytes);
    const struct timespec times[2] = {facts.st_atim, facts.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class RuntimeProgramIntegrityTest : public ::testing::Test {
  protected:
    // Larger than the sampled 128 KiB, so that a change in its middle escapes the stamp.
    std::string program = std::string(300000, 'p');
    // Same length as program, with one byte changed at offset 150000, so a hash tells the two
    // apart but the stamp does not.
    std::string altered = [this] {
        auto bytes = program;
        bytes[150000] = 'q';
        return bytes;
    }();
    std::string digest = Sha256::hexDigest(program);
    testing::ScratchFolder scratch;
    fs::path file = scratch / "kavri-engine";
};

// Both answers are true even though the second file would fail a hash, which proves the second
// call did not hash.
TEST_F(RuntimeProgramIntegrityTest, HashesOnceThenTrustsTheUnchangedStamp) {
    writeFile(file, program);
    EXPECT_TRUE(RuntimeProgramIntegrity::digestHolds(file, digest));
    swapBytesBehindTheStamp(file, altered);
    EXPECT_TRUE(RuntimeProgramIntegrity::digestHolds(file, digest));  // not hashed again
}

TEST_F(RuntimeProgramIntegrityTest, ChangedFileIsHashedAgainAndItsKeyForgotten) {
    writeFile(file, program);
    ASSERT_TRUE(RuntimeProgramIntegrity::digestHolds(file, digest));
    writeFile(file, altered);
    // A later modification time changes the stamp, so the next call hashes again and finds the
    // altered bytes.
    const struct timespec later[2] = {{2000000000, 0}, {2000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
    EXPECT_FALSE(RuntimeProgramIntegrity::digestHolds(file, digest));
    // The failed check kept nothing: the right bytes behind the same stamp are hashed again.
    swapBytesBehindTheStamp(file, program);
    EXPECT_TRUE(RuntimeProgramIntegrity::digestHolds(file, digest));
}

// Each refusal follows a different path: a digest of other bytes, the right digest in capitals, a
// missing file, and a directory in place of a file.
TEST_F(RuntimeProgramIntegrityTest, RefusesOtherDigestsAndMissingFiles) {
    writeFile(file, program);
    ASSERT_TRUE(RuntimeProgramIntegrity::digestHolds(file, digest));
    auto upper = digest;
    // Upper-cases the hex digest, so only letter case separates it from a digest that passes.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    EXPECT_FALSE(RuntimeProgramIntegrity::digestHolds(file, Sha256::hexDigest("other")));
    EXPECT_FALSE(RuntimeProgramIntegrity::digestHolds(file, upper));
    EXPECT_FALSE(RuntimeProgramIntegrity::digestHolds(scratch / "missing", digest));
    EXPECT_FALSE(RuntimeProgramIntegrity::digestHolds(scratch.path(), digest));
}

// check() starts as digest and ignores the name. The replacement receives the name and its false
// answer stands, while digestHolds still answers on its own.
TEST_F(RuntimeProgramIntegrityTest, CheckIsReplacedWholeWhileDigestHoldsStays) {
    writeFile(file, program);
    EXPECT_TRUE(RuntimeProgramIntegrity::check()(file, "kavri-engine", digest));
    EXPECT_FALSE(RuntimeProgramIntegrity::check()(file, "kavri-engine", Sha256::hexDigest("x")));
    std::string askedName;
    RuntimeProgramIntegrity::setCheck(
        [&](const fs::path&, std::string_view name, std::string_view) {
            askedName = std::string(name);
            return false;
        });
    EXPECT_FALSE(RuntimeProgramIntegrity::check()(file, "kavri-engine", digest));
    EXPECT_EQ(askedName, "kavri-engine");
    EXPECT_TRUE(RuntimeProgramIntegrity::digestHolds(file, digest));
    // Puts digest back, so the check is the default again afterward.
    RuntimeProgramIntegrity::setCheck(RuntimeProgramIntegrity::digest);
    EXPECT_TRUE(RuntimeProgramIntegrity::check()(file, "kavri-engine", digest));
}

}  // namespace
}  // namespace kavri::runtimeprogramintegritytest
