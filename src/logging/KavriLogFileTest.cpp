/*
 * Tests KavriLogFile against a scratch folder, using a clock that returns the fixture's own `now`.
 * Each test builds instances through `logFile`, writes lines, and then checks the bytes,
 * permission bits and file names on disk with the small helpers below. Some tests register an
 * instance globally through `KavriLog::setFile`, so `TearDown` clears that registration before the
 * next test runs. Expected lines can spell out whole time stamps because `now` is fixed, except in
 * the pruning test, which must use real file ages.
 */
#include "logging/KavriLogFile.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "logging/KavriReportFacts.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/time/InternetDateTime.hpp"

namespace kavri::kavrilogfiletest {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// The message copies of this identifier are redacted to "#1" on first appearance, and the same
// token is reused later in the same file.
const std::string uuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

class KavriLogFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = scratch.path();
        folder = root / "Logs";
    }
    // Clears the file that `setFile` registered in some tests, so later logging cannot reach this
    // test's scratch folder.
    void TearDown() override { KavriLog::setFile(nullptr); }

    // Captures `this` rather than a copy of `now`, so a test can move `now` between writes and
    // every instance it built sees the change.
    std::function<KavriLogFile::Clock::time_point()> clock() {
        return [this] { return now; };
    }
    std::shared_ptr<KavriLogFile> logFile(const std::string& program,
                                          std::int64_t cap = KavriLogFile::defaultCapBytes,
                                          KavriLogFile::PathAction restrict = {}) {
        // An empty createFolder leaves the built-in 0700 creation in place, and keepFor stays at
        // the 7-day default.
        return std::make_shared<KavriLogFile>(folder, program, cap, KavriLogFile::defaultKeepFor,
                                              KavriLogFile::PathAction{}, std::move(restrict),
                                              clock());
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void put(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Masking with 07777 drops the file-type bits, so the result compares directly with 0600 or
    // 0700.
    static unsigned mode(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }
    // Moves both access and modification times back by `by` from the real clock, because age
    // pruning reads the file system's times.
    static void age(const fs::path& path, seconds by) {
        const auto when = system_clock::now() - by;
        const timespec times[2] = {{system_clock::to_time_t(when), 0},
                                   {system_clock::to_time_t(when), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    testing::ScratchFolder scratch;
    fs::path root, folder;
    KavriLogFile::Clock::time_point now = sys_days(2024y / June / 3) + 8h + 5min + 9s;
};

// The folder sits two levels under root to show that intermediate folders are also made 0700. The
// area is written as given, while the message's identifier becomes "#1" and the home path becomes
// "<path>". The second line reuses "#1" because the numbering table lives in the instance.
TEST_F(KavriLogFileTest, WritesRedactedOwnerOnlyLines) {
    folder = root / "a" / "b" / "Logs";
    const auto log = logFile("kavri");
    EXPECT_FALSE(fs::exists(folder));  // nothing on disk before the first line
    log->write(KavriLog::Level::warning, "pairing " + uuid,
               "job " + uuid + " read /home/jane/x.txt");
    log->write(KavriLog::Level::info, "host", "again " + uuid);
    EXPECT_EQ(read(folder / "kavri.log"), "2024-06-03T08:05:09Z WARNING pairing " + uuid +
                                              ": job #1 read <path>\n"
                                              "2024-06-03T08:05:09Z INFO host: again #1\n");
    EXPECT_EQ(mode(folder / "kavri.log"), 0600u);
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(mode(root / "a"), 0700u);
    EXPECT_EQ(KavriLogFile::name(KavriLog::Level::debug), "DEBUG");
}

TEST_F(KavriLogFileTest, TurnsOverAtTheExactCap) {
    struct Case {
        std::size_t lineBytes;
        bool turnsOver;
    };
    // head is 20 bytes of time, 6 of " INFO ", and "a: ". The line length is 29 plus the message
    // plus the line feed.
    const std::string head =
        "2024-06-03T08:05:09Z INFO a: ";  // 29 bytes, then the message and "\n"
    // The filler is 262,100 bytes. A 44-byte line brings the file exactly to the 262,144 cap and
    // does not turn it over, while 45 bytes would reach 262,145 and does. Only going past the cap
    // turns the file over.
    for (const Case& c : {Case{44, false}, Case{45, true}}) {
        fs::remove_all(folder);
        const std::string filler = head + std::string(262'100 - head.size() - 1, 'x') + "\n";
        put(folder / "kavri.log", filler);
        // A fresh instance opens the existing file, so the cap check must count the 262,100 bytes
        // already on disk.
        const auto log = logFile("kavri");
        const std::string message(c.lineBytes - head.size() - 1, 'm');
        log->write(KavriLog::Level::info, "a", message);
        if (c.turnsOver) {
            EXPECT_EQ(read(folder / "kavri.1.log"), filler);
            EXPECT_EQ(read(folder / "kavri.log"), head + message + "\n");
        } else {
            EXPECT_FALSE(fs::exists(folder / "kavri.1.log"));
            EXPECT_EQ(fs::file_size(folder / "kavri.log"), 262'144u);
        }
    }
}

// The cap is 100. The 200-byte first line goes whole into an empty file. "two" would push a
// non-empty file past the cap, so the file turns over. "three" plus 80 bytes makes a 116-byte
// line, so it turns over again and the first line is lost: only one older file is kept.
TEST_F(KavriLogFileTest, KeepsOneOlderGenerationAndWritesAnOversizedLineWhole) {
    const auto log = logFile("kavri", 100);
    log->write(KavriLog::Level::info, "a", std::string(200, 'z') + " one");  // alone past the cap
    EXPECT_FALSE(fs::exists(folder / "kavri.1.log"));
    log->write(KavriLog::Level::info, "a", "two");
    log->write(KavriLog::Level::info, "a", "three " + std::string(80, 'w'));
    const auto kept = log->lines();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], "2024-06-03T08:05:09Z INFO a: two");
    EXPECT_EQ(kept[1].substr(0, 35), "2024-06-03T08:05:09Z INFO a: three ");
}

// The older file, 8 days old, is past keepFor and is deleted when the first write opens the log.
// The current file, 6 days old, survives, but its 8-day-old line falls before the cutoff and is
// skipped on read.
TEST_F(KavriLogFileTest, PrunesOldFilesAtOpenAndOldLinesOnRead) {
    // File ages are the file system's, so this test runs on the real clock.
    now = system_clock::now();
    const auto day = hours(24);
    const std::string oldLine = InternetDateTime::format(now - 8 * day) + " INFO a: eight days\n";
    const std::string recentLine = InternetDateTime::format(now - 5 * day) + " INFO a: five days\n";
    put(folder / "kavri.1.log", oldLine);
    put(folder / "kavri.log", oldLine + recentLine);
    age(folder / "kavri.1.log", 8 * day);
    age(folder / "kavri.log", 6 * day);
    const auto log = logFile("kavri");
    log->write(KavriLog::Level::info, "a", "now");
    EXPECT_FALSE(fs::exists(folder / "kavri.1.log"));
    const auto kept = log->lines();
    ASSERT_EQ(kept.size(), 2u);  // the eight-day-old line of the kept file is not read back
    EXPECT_EQ(kept[0], recentLine.substr(0, recentLine.size() - 1));
    EXPECT_EQ(kept[1], InternetDateTime::format(now) + " INFO a: now");
}

// restrictFile runs each time the instance itself creates the file, so deleting the file and
// writing again makes a second call.
TEST_F(KavriLogFileTest, ReopensAFileAnotherProgramRemovedOrReplaced) {
    int restricted = 0;
    const auto log = logFile("kavri", KavriLogFile::defaultCapBytes, [&](const fs::path& path) {
        EXPECT_EQ(path, folder / "kavri.log");
        ++restricted;
    });
    log->write(KavriLog::Level::info, "a", "first");
    fs::remove(folder / "kavri.log");
    log->write(KavriLog::Level::info, "a", "second");
    EXPECT_EQ(read(folder / "kavri.log"), "2024-06-03T08:05:09Z INFO a: second\n");
    EXPECT_EQ(mode(folder / "kavri.log"), 0600u);
    EXPECT_EQ(restricted, 2);

    // The same name now points at a different file. The instance notices that the device or inode
    // changed and reopens it, so "third" goes to the new file and the moved file keeps only
    // "second".
    fs::rename(folder / "kavri.log", root / "moved.log");
    put(folder / "kavri.log", "");
    log->write(KavriLog::Level::info, "a", "third");
    EXPECT_EQ(read(folder / "kavri.log"), "2024-06-03T08:05:09Z INFO a: third\n");
    EXPECT_EQ(read(root / "moved.log"), "2024-06-03T08:05:09Z INFO a: second\n");
}

// Only lines that begin with a complete "Z" time are kept. The truncated time, the blank line, the
// text-only line and the "+01:00" offset are all dropped, and an invalid byte is read back as
// U+FFFD.
TEST_F(KavriLogFileTest, ReadsOnlyLinesThatBeginWithATime) {
    put(folder / "kavri.log",
        "2024-06-03T08:00:00Z INFO a: whole\n"
        "cut in the middle\n"
        "2024-06-03T08:00:0\n"
        "\n"
        "2024-06-03T08:00:01+01:00 INFO a: offset\n"
        "2024-06-03T08:00:02Z INFO a: \xFF bad byte\n");
    const auto kept = logFile("kavri")->lines();
    const std::vector<std::string> expected = {"2024-06-03T08:00:00Z INFO a: whole",
                                               "2024-06-03T08:00:02Z INFO a: \uFFFD bad byte"};
    EXPECT_EQ(kept, expected);
}

// Line breaks in both the message and the area are written as backslash escapes, so the embedded
// "ERROR crash" text stays inside one INFO line and KavriReportFacts finds no crash.
TEST_F(KavriLogFileTest, LineBreaksCannotForgeACrashLine) {
    const auto log = logFile("kavri");
    log->write(KavriLog::Level::info, "notes",
               "ok\n2024-06-03T08:05:09Z ERROR crash: forged\r\xC2\x85\xE2\x80\xA8\xE2\x80\xA9");
    log->write(KavriLog::Level::info, "x\ncrash", "m");
    const auto kept = log->lines();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0],
              "2024-06-03T08:05:09Z INFO notes: ok\\n2024-06-03T08:05:09Z ERROR crash: "
              "forged\\r\\u0085\\u2028\\u2029");
    EXPECT_EQ(kept[1], "2024-06-03T08:05:09Z INFO x\\ncrash: m");
    const auto facts = KavriReportFacts::facts(kept, {"linux x86_64", "os", std::nullopt});
    EXPECT_TRUE(facts["crashes"].empty());
    EXPECT_EQ(facts["log"].size(), 2u);
}

// The own log has cap 100. The first line is 47 bytes and the 60-'n' line is 93, which together
// make 140 and turn the first line into the older file. The transport error is written last but
// stamped a second earlier, so the merge puts it first.
TEST_F(KavriLogFileTest, MergesEveryProgramsLinesByTime) {
    const auto own = logFile("kavri", 100);
    const auto transport = logFile("kavri-transport");
    now = sys_days(2024y / June / 3) + 10h + 2s;
    own->write(KavriLog::Level::info, "host", "own older file");  // turned over by the next line
    own->write(KavriLog::Level::info, "host", std::string(60, 'n'));
    transport->write(KavriLog::Level::info, "pairing", "same second");
    now -= 1s;
    transport->write(KavriLog::Level::error, "crash", "signal 11");
    // A program that has only an older file is still read, and notes.txt is not a log name, so it
    // is ignored.
    put(folder / "kavri-cloud.1.log", "2024-06-03T10:00:03Z INFO cloud: older only\n");
    put(folder / "notes.txt", "2024-06-03T10:00:00Z INFO x: not a log\n");

    // At 10:00:02 the own lines, whose areas stay bare, come before transport's line. Other
    // programs' areas are prefixed with their program name.
    const std::vector<std::string> expected = {
        "2024-06-03T10:00:01Z ERROR kavri-transport/crash: signal 11",
        "2024-06-03T10:00:02Z INFO host: own older file",
        "2024-06-03T10:00:02Z INFO host: " + std::string(60, 'n'),
        "2024-06-03T10:00:02Z INFO kavri-transport/pairing: same second",
        "2024-06-03T10:00:03Z INFO kavri-cloud/cloud: older only",
    };
    EXPECT_EQ(own->everyProgramsLines(), expected);

    KavriLog::setFile(own);
    EXPECT_EQ(KavriLog::recentLines(), expected);
    const auto facts = KavriReportFacts::facts(expected, {"linux x86_64", "os", std::nullopt});
    EXPECT_EQ(facts["crashes"], Json::array({expected[0]}));

    // The static form has no own program, so every area is prefixed, including kavri's. The
    // missing folder adds nothing.
    const auto all = KavriLogFile::everyProgramsLines({folder, root / "missing"},
                                                      KavriLogFile::defaultKeepFor, clock());
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[1], "2024-06-03T10:00:02Z INFO kavri/host: own older file");
}

// Forgetting removes every program's ".log" and ".1.log" but leaves keep.txt, which is why one
// entry remains. The next write then creates a fresh file.
TEST_F(KavriLogFileTest, ForgetsEveryProgramsFiles) {
    const auto own = logFile("kavri");
    own->write(KavriLog::Level::info, "a", "one");
    put(folder / "kavri-transport.log", "x\n");
    put(folder / "kavri-cloud.1.log", "x\n");
    put(folder / "keep.txt", "x\n");
    KavriLog::setFile(own);
    KavriLog::forgetFile();
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    own->write(KavriLog::Level::info, "a", "fresh");
    EXPECT_EQ(read(folder / "kavri.log"), "2024-06-03T08:05:09Z INFO a: fresh\n");

    KavriLogFile::forgetEveryProgram({folder});
    EXPECT_FALSE(fs::exists(folder / "kavri.log"));
    EXPECT_TRUE(fs::exists(folder / "keep.txt"));
}

// restrictFile logs through KavriLog during the outer write's file creation. The recursive lock
// lets that same thread re-enter, and the line is dropped instead of nesting.
TEST_F(KavriLogFileTest, ALineLoggedFromInsideAWriteIsDropped) {
    const auto log = logFile("kavri", KavriLogFile::defaultCapBytes,
                             [](const fs::path&) { KavriLog::warning("host", "nested line"); });
    KavriLog::setFile(log);
    KavriLog::setSink({});
    KavriLog::info("host", "outer line");
    KavriLog::setSink(KavriLog::defaultSink());
    EXPECT_EQ(read(folder / "kavri.log"), "2024-06-03T08:05:09Z INFO host: outer line\n");
}

// In each case below only the line is lost: the folder cannot be made under a plain file, a
// symbolic link at the file's name is not followed, and a throwing createFolder leaves nothing
// created.
TEST_F(KavriLogFileTest, UnwritablePlacesCostTheLineOnly) {
    // The folder cannot be made under a file; a symbolic link at the file's name is not followed.
    put(root / "plain", "");
    auto blocked = std::make_shared<KavriLogFile>(
        root / "plain" / "Logs", "kavri", KavriLogFile::defaultCapBytes,
        KavriLogFile::defaultKeepFor, KavriLogFile::PathAction{}, KavriLogFile::PathAction{},
        clock());
    EXPECT_NO_FATAL_FAILURE(blocked->write(KavriLog::Level::info, "a", "lost"));
    EXPECT_TRUE(blocked->lines().empty());

    put(root / "target", "");
    fs::create_directories(folder);
    fs::create_symlink(root / "target", folder / "kavri.log");
    const auto linked = logFile("kavri");
    linked->write(KavriLog::Level::info, "a", "lost");
    EXPECT_EQ(read(root / "target"), "");

    const auto failing = std::make_shared<KavriLogFile>(
        root / "other", "kavri", KavriLogFile::defaultCapBytes, KavriLogFile::defaultKeepFor,
        [](const fs::path&) { throw std::runtime_error("no folder"); }, KavriLogFile::PathAction{},
        clock());
    failing->write(KavriLog::Level::info, "a", "lost");
    EXPECT_FALSE(fs::exists(root / "other"));
}

TEST_F(KavriLogFileTest, RefusesProgramNamesThatAreNotFileNames) {
    for (const char* name : {"", ".", "..", "a/b", "../x"}) {
        EXPECT_THROW(logFile(name), KavriLogFileError) << name;
    }
    EXPECT_EQ(KavriLogFile::file(folder, "kavri"), folder / "kavri.log");
    EXPECT_EQ(logFile("kavri")->older(), folder / "kavri.1.log");
}

// Each line is 37 bytes, or 38 with its line feed, so a 4096-byte file holds 107 lines before
// turning over. Of the 400 lines written, more than 100 but not all are kept. An exact length for
// every line shows that no two writes interleaved.
TEST_F(KavriLogFileTest, WritersOnSeveralThreadsKeepLinesWhole) {
    const auto log = logFile("kavri", 4096);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&log, t] {
            for (int i = 0; i < 100; ++i)
                log->write(KavriLog::Level::info, "t", "writer " + std::to_string(t));
        });
    }
    for (auto& writer : writers) writer.join();
    const auto kept = log->lines();
    EXPECT_GT(kept.size(), 100u);
    for (const auto& line : kept) {
        ASSERT_EQ(line.size(), 37u) << line;
        EXPECT_EQ(line.substr(0, 36), "2024-06-03T08:05:09Z INFO t: writer ");
    }
    const auto total = fs::file_size(folder / "kavri.log") + fs::file_size(folder / "kavri.1.log");
    EXPECT_LE(total, 2u * 4096u);
}

}  // namespace
}  // namespace kavri::kavrilogfiletest
