/*
 * Checks the pid file's line format, that the file is rewritten with mode 0600 and resolved paths
 * after every add and remove, and that endLeftovers ends only processes that still run the
 * recorded program and only when the file is a regular 0600 file of this user. The long tests
 * start real helper engines and wait until each reports it is ready, then check how each one
 * ended.
 */
#include "inference/runtime/RuntimeChildren.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "logging/testing/CapturedLog.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/system/SpawnedProgram.hpp"
#include "platform/system/StreamDescriptors.hpp"
#include "platform/system/WholeFile.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/TestData.hpp"

namespace kavri::runtimechildrentest {
namespace {

using testing::CapturedLog;
using testing::ScratchFolder;
using testing::testDataBytes;

// Reads at most 1 MiB and refuses a longer file.
std::optional<std::string> bytesOf(const std::filesystem::path& file) {
    return WholeFile::read(file, 1 << 20, WholeFile::Longer::refuse);
}

// The permission bits seen by lstat, so a link is not followed; when lstat fails, the zeroed info
// yields 0.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Pid 1 and 0 are refused, as are signs and values past 2147483647; the path is everything after
// the first blank, so it may be empty or begin with a blank.
TEST(RuntimeChildrenTest, PidFileLines) {
    using Line = RuntimeChildren::Line;
    const struct {
        std::string text;
        std::optional<Line> line;
    } cases[] = {
        {"4242 /opt/kavri/whisper-cli", Line{4242, "/opt/kavri/whisper-cli"}},
        {"  77 /path with blanks/llama-cli", Line{77, "/path with blanks/llama-cli"}},
        {"2 ", Line{2, ""}},
        {"5  two", Line{5, " two"}},
        {"2147483647 /x", Line{2147483647, "/x"}},
        {"1 /bin/init", std::nullopt},
        {"0 /x", std::nullopt},
        {"-5 /x", std::nullopt},
        {"+5 /x", std::nullopt},
        {"2147483648 /x", std::nullopt},
        {"12x /x", std::nullopt},
        {"4242", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& example : cases) {
        EXPECT_EQ(RuntimeChildren::parseLine(example.text), example.line) << example.text;
    }
    // Empty lines, the malformed "bad" and the final line feed produce no entries.
    EXPECT_EQ(RuntimeChildren::parseText("\n\n12 /a\nbad\n\n13 /b c\n"),
              (std::vector<Line>{{12, "/a"}, {13, "/b c"}}));
}

TEST(RuntimeChildrenTest, PidFileFollowsEveryChange) {
    const ScratchFolder folder;
    RuntimeChildren children(folder / "children.txt");
    EXPECT_TRUE(children.pids().empty());
    children.add(4242, "/opt/kavri/whisper-cli");
    children.add(77, "/path with blanks/llama-cli");
    // Ascending order: 77 comes first although it was added second.
    EXPECT_EQ(children.pids(), (std::vector<ProcessID>{77, 4242}));
    EXPECT_EQ(bytesOf(children.file()), testDataBytes("runtime/children.txt"));
    EXPECT_EQ(modeOf(children.file()), 0600u);
    children.remove(77);
    EXPECT_EQ(bytesOf(children.file()), "4242 /opt/kavri/whisper-cli");
    children.remove(4242);
    // An empty record is saved as an empty file, not as a removed one.
    EXPECT_EQ(bytesOf(children.file()), "");

    // A path is kept with its links resolved.
    std::filesystem::create_directory(folder / "real");
    std::ofstream(folder / "real/engine") << "x";
    std::filesystem::create_directory_symlink(folder / "real", folder / "link");
    // The path goes through the linked folder and is kept as its canonical form.
    children.add(9, folder / "link/engine");
    EXPECT_EQ(bytesOf(children.file()),
              "9 " + std::filesystem::canonical(folder / "real/engine").native());
}

// No file exists yet, so nothing is read or ended and no warning is logged, yet the empty record
// is still saved.
TEST(RuntimeChildrenTest, NothingLeftOverEndsNothing) {
    const ScratchFolder folder;
    const CapturedLog log;
    RuntimeChildren children(folder / "children.txt");
    EXPECT_EQ(children.endLeftovers(), 0);
    EXPECT_EQ(bytesOf(children.file()), "");
    EXPECT_TRUE(log.lines().empty());
}

// Real leftovers: stand-in engine programs started by this test stand for the engines an
// earlier start of the service left running.
class RuntimeChildrenLongTest : public ::testing::Test {
  protected:
    struct Leftover {
        std::unique_ptr<SpawnedProgram> program;
        std::filesystem::path executable;
    };

    // Writes the scenario to its own file, starts the helper engine on it and reads its standard
    // output byte by byte until the first line feed; waiting for "ready" ensures the engine has
    // carried out the scenario's earlier steps before any signal is sent.
    Leftover startEngine(const std::string& scenario) {
        const auto file = folder / ("scenario-" + std::to_string(++scenarios));
        std::ofstream(file) << scenario;
        auto [reading, writing] = makePipe();
        SpawnRequest request;
        // Canonical, so the recorded path matches the one endLeftovers reads back for the pid.
        request.executable = std::filesystem::canonical(ownProgramFolder() / "kavri-test-engine");
        request.arguments = {file.native()};
        request.environment = {{"PATH", "/usr/bin:/bin"}};
        request.standardOutput = writing.get();
        auto program = SpawnedProgram::start(request, {});
        // Closing this process's write end lets the read see end of file when the engine dies
        // before writing, instead of blocking.
        writing.reset();
        std::string line;
        std::uint8_t byte[1];
        while (readSome(reading, byte) == 1 && byte[0] != '\n') line += static_cast<char>(byte[0]);
        EXPECT_EQ(line, "ready");
        return {std::move(program), request.executable};
    }

    ScratchFolder folder;
    int scenarios = 0;
};

TEST_F(RuntimeChildrenLongTest, LeftoversOfTheRecordedProgramAreEnded) {
    auto obeying = startEngine("print ready\nwait\n");
    auto ignoring = startEngine("ignore-term\nprint ready\nwait\n");
    auto other = startEngine("print ready\nwait\n");
    {
        // The earlier record goes out of scope but leaves its file, as a crashed start would; the
        // new record starts empty and learns of the leftovers only from that file.
        RuntimeChildren earlier(folder / "children.txt");
        earlier.add(obeying.program->pid(), obeying.executable);
        earlier.add(ignoring.program->pid(), ignoring.executable);
        // The pid now runs another program than the one recorded.
        earlier.add(other.program->pid(), "/usr/lib/kavri/another-engine");
    }
    const CapturedLog log;
    RuntimeChildren children(folder / "children.txt");

    // Two: the pid recorded with another program's path is left alone.
    ASSERT_EQ(children.endLeftovers(), 2);
    EXPECT_EQ(obeying.program->waitForEnd(), (ProgramEnd{true, SIGTERM}));
    // The engine whose scenario begins with ignore-term outlasts the wait after SIGTERM and is
    // ended by SIGKILL.
    EXPECT_EQ(ignoring.program->waitForEnd(), (ProgramEnd{true, SIGKILL}));
    EXPECT_EQ(other.program->end(), std::nullopt);
    // Signal 0 only checks that the process group still exists.
    EXPECT_TRUE(other.program->signalGroup(0));
    EXPECT_TRUE(children.pids().empty());
    EXPECT_EQ(bytesOf(children.file()), "");
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "inference: 2 runtime runs left by an earlier start are ended"});
}

TEST_F(RuntimeChildrenLongTest, PlantedPidFilesAreIgnored) {
    auto engine = startEngine("print ready\nwait\n");
    const auto line = std::to_string(engine.program->pid()) + " " + engine.executable.native();
    const auto file = folder / "children.txt";

    // Readable by others.
    std::ofstream(file) << line;
    ::chmod(file.c_str(), 0644);
    // A file readable by others is ignored, so nothing is ended.
    EXPECT_EQ(RuntimeChildren(file).endLeftovers(), 0);

    // A link to a file that would pass.
    const auto target = folder / "target.txt";
    std::ofstream(target) << line;
    ::chmod(target.c_str(), 0600);
    std::filesystem::remove(file);
    std::filesystem::create_symlink(target, file);
    // The link is ignored although its target would pass the checks.
    EXPECT_EQ(RuntimeChildren(file).endLeftovers(), 0);

    // Both refused files left the engine running.
    EXPECT_EQ(engine.program->end(), std::nullopt);
    // The same line in a file of the right kind is acted on.
    std::filesystem::remove(file);
    std::ofstream(file) << line;
    ::chmod(file.c_str(), 0600);
    ASSERT_EQ(RuntimeChildren(file).endLeftovers(), 1);
    EXPECT_EQ(engine.program->waitForEnd(), (ProgramEnd{true, SIGTERM}));
}

}  // namespace
}  // namespace kavri::runtimechildrentest
