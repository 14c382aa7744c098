/*
 * Checks the continuity record through real files in scratch folders: a table of stored records
 * against one boot and one time, seen() followed by launches, the no-identity case, an unwritable
 * path, and the boot identity's shape. now sits 400 microseconds past a whole second, so every
 * expected text shows the cut to whole milliseconds. record() builds the exact bytes recordBytes()
 * should produce, with keys in sorted order. It therefore serves both as seeded input and as
 * expected output.
 */
#include "backend/pairing/PrivateBetaOperationContinuity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::privatebetaoperationcontinuitytest {
namespace {

using Continuity = PrivateBetaOperationContinuity;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

const std::string boot = "bootsession:8F6A2C1E-0B9D-4E21-A5C3-7D1E2F3A4B5C";
// The extra 400 microseconds are dropped by the cut, so the expected last-seen text is
// 12:00:00.000Z, and a record holding exactly that text proves at now.
const auto now = std::chrono::system_clock::time_point(
                     PrivateBetaOperationUTC::date("2025-03-01T12:00:00.000Z").value()) +
                 std::chrono::microseconds(400);

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// extra goes between bootIdentity and lastSeenUtc and must carry its own trailing comma; for
// example "\"extra\":[1]," yields {"bootIdentity":...,"extra":[1],"lastSeenUtc":...}.
std::string record(const std::string& lastSeen, const std::string& identity = boot,
                   const std::string& version = "kavri.operation-continuity.v2",
                   const std::string& extra = "") {
    return "{\"bootIdentity\":\"" + identity + "\"," + extra + "\"lastSeenUtc\":\"" + lastSeen +
           "\",\"version\":\"" + version + "\"}";
}

TEST(PrivateBetaOperationContinuityTest, LaunchProofTable) {
    struct Row {
        const char* name;
        std::optional<std::string> file;  // none: no record file
        bool proven;
    };
    // The rows pin the comparison to whole milliseconds at the cut now: the same text proves and
    // one millisecond later fails. "damaged JSON" drops the first five characters. "oversized"
    // pads past maximumRecordBytes with whitespace that JSON alone would accept.
    const std::vector<Row> rows = {
        {"first launch, no record", std::nullopt, false},
        {"same boot an hour before", record("2025-03-01T11:00:00.000Z"), true},
        {"same boot at the cut now", record("2025-03-01T12:00:00.000Z"), true},
        {"same boot a millisecond after", record("2025-03-01T12:00:00.001Z"), false},
        {"same boot a month before", record("2025-02-01T12:00:00.000Z"), true},
        {"another boot", record("2025-03-01T11:00:00.000Z", "boottime:1700000000.5"), false},
        {"version v1", record("2025-03-01T11:00:00.000Z", boot, "kavri.operation-continuity.v1"),
         false},
        {"no milliseconds", record("2025-03-01T11:00:00Z"), false},
        {"an extra key",
         record("2025-03-01T11:00:00.000Z", boot, "kavri.operation-continuity.v2",
                "\"extra\":[1],"),
         true},
        {"damaged JSON", record("2025-03-01T11:00:00.000Z").substr(5), false},
        {"an array", "[1,2]", false},
        {"version missing",
         "{\"bootIdentity\":\"" + boot + "\",\"lastSeenUtc\":\"2025-03-01T11:00:00.000Z\"}", false},
        {"boot identity a number",
         "{\"bootIdentity\":7,\"lastSeenUtc\":\"2025-03-01T11:00:00.000Z\",\"version\":"
         "\"kavri.operation-continuity.v2\"}",
         false},
        {"oversized", record("2025-03-01T11:00:00.000Z") + std::string(5'000, ' '), false},
    };
    for (const Row& row : rows) {
        // A fresh scratch folder for each row, so no row sees another row's rewrite.
        testing::ScratchFolder scratch;
        const auto file = scratch / "continuity.json";
        // Rows with no file leave the folder empty, which is the first-launch path.
        if (row.file) std::ofstream(file, std::ios::binary) << *row.file;
        Continuity continuity(file, boot);
        EXPECT_EQ(continuity.proveAtLaunch(now), row.proven) << row.name;
        // Rewritten with the cut now in every case, owner-only.
        EXPECT_EQ(readFile(file), record("2025-03-01T12:00:00.000Z")) << row.name;
        struct stat info {};
        ASSERT_EQ(::lstat(file.c_str(), &info), 0);
        // Only the permission bits are compared: 0600 is owner read and write, nothing for group
        // or others.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << row.name;
    }
}

TEST(PrivateBetaOperationContinuityTest, SeenRecordsTheTimeAndTheNextLaunchOnTheSameBootIsProven) {
    testing::ScratchFolder scratch;
    const auto file = scratch / "continuity.json";
    Continuity continuity(file, boot);
    // Two hours before now, so 10:00:00.000Z is written and the next launch at now finds an
    // earlier time.
    continuity.seen(now - std::chrono::hours(2));
    EXPECT_EQ(readFile(file), record("2025-03-01T10:00:00.000Z"));
    // Each fresh instance stands for a new launch, and each launch rewrites the record to its own
    // now. The following launch at now minus 5 ms therefore finds a record 5 ms ahead of it and
    // fails.
    EXPECT_TRUE(Continuity(file, boot).proveAtLaunch(now));
    // The clock went back past the record just written.
    EXPECT_FALSE(Continuity(file, boot).proveAtLaunch(now - milliseconds(5)));
    // After a restart of the computer: not proven, and the file names the new boot.
    EXPECT_FALSE(Continuity(file, "boottime:1700000000.5").proveAtLaunch(now));
    // The failed launch still rewrote the record, now naming the new boot.
    EXPECT_EQ(readFile(file), record("2025-03-01T12:00:00.000Z", "boottime:1700000000.5"));
}

TEST(PrivateBetaOperationContinuityTest, WithoutABootIdentityNothingIsProvenAndNoRecordIsKept) {
    // None and an empty string must behave alike, since the constructor turns empty into none; the
    // seeded record's empty identity must not be matched.
    for (const std::optional<std::string>& identity :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        testing::ScratchFolder scratch;
        const auto file = scratch / "continuity.json";
        std::ofstream(file) << record("2025-03-01T11:00:00.000Z", "");
        Continuity continuity(file, identity);
        EXPECT_FALSE(continuity.proveAtLaunch(now));
        // proveAtLaunch deleted the seeded record, and seen() must not bring it back.
        EXPECT_FALSE(fs::exists(file));
        continuity.seen(now);
        EXPECT_FALSE(fs::exists(file));
    }
}

TEST(PrivateBetaOperationContinuityTest, AnUnwritableRecordIsNotRenewedAndNothingFails) {
    testing::ScratchFolder scratch;
    // The parent folder is never created, so every write fails and is only logged.
    const auto file = scratch / "missing-folder" / "continuity.json";
    Continuity continuity(file, boot);
    EXPECT_NO_THROW(continuity.seen(now));
    // No file was ever written, so nothing can be read and the launch is not proven; its own
    // rewrite fails quietly too.
    EXPECT_FALSE(continuity.proveAtLaunch(now));
    EXPECT_FALSE(fs::exists(file));
}

TEST(PrivateBetaOperationContinuityTest, SystemBootIdentityNamesThisBootAlike) {
    const auto first = Continuity::systemBootIdentity();
    // Two calls must agree, since a launch compares a stored name with a fresh one; the prefix
    // check runs only when the platform gives a name.
    EXPECT_EQ(first, Continuity::systemBootIdentity());
    if (first) {
        EXPECT_TRUE(first->starts_with("bootsession:") || first->starts_with("boottime:"));
    }
}

}  // namespace
}  // namespace kavri::privatebetaoperationcontinuitytest
