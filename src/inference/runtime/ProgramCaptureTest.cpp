/*
 * Tests ProgramCapture: a whole record against a stored golden JSON file, the masking order, the
 * "unknown" revision, which workspace files are kept, record numbering and file modes, concurrent
 * writers, and reading revisions from the manifest beside a program. The tests write real files
 * into scratch folders and read records back through the JSON reader.
 */
#include "inference/runtime/ProgramCapture.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "inference/runtime/AcceleratorModule.hpp"
#include "platform/json/JsonReader.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/system/WholeFile.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/TestData.hpp"

namespace kavri::programcapturetest {
namespace {

using testing::ScratchFolder;
using testing::testDataBytes;

// Writes the bytes as they are, in binary mode; nothing checks that the write succeeded.
void put(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// Keeps only the permission and special bits, to compare with 0700 and 0600.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

// A failed read is reported through EXPECT_TRUE and then parsed as empty text, falling back to a
// default Json.
Json recordAt(const std::filesystem::path& file) {
    const auto bytes = WholeFile::read(file, 1 << 20, WholeFile::Longer::refuse);
    EXPECT_TRUE(bytes);
    return JsonReader::plain(bytes.value_or(""), 16).value_or(Json());
}

TEST(ProgramCaptureTest, RecordGolden) {
    // A negative crashed status, a workspace path and an ill-formed 0xFF byte, so the golden file
    // checks masking, repair and both fields.
    const RuntimeProcessOutcome outcome{-3, "at /work/space/out.txt\n\xFF ok", true};
    // win.txt holds the home path with backslashes and a.txt with slashes; the map orders them by
    // name.
    const std::map<std::string, std::string> files = {{"win.txt", "\\home\\ana\\x"},
                                                      {"a.txt", "/home/ana/notes"}};
    // The workspace is given with a trailing slash, which pathText drops, so "/work/space/in.wav"
    // masks to "<workspace>/in.wav". A fixed time keeps capturedAt stable.
    const auto record = ProgramCapture::make(
        "whisper-cli", "v1.7.4", {"-f", "/work/space/in.wav", "-l", "da"}, "/work/space/", outcome,
        files, "/home/ana", UtcMilliseconds(std::chrono::milliseconds(1'781'234'567'089)));
    EXPECT_EQ(JsonWriter::sortedPretty(record), testDataBytes("runtime/capture-golden.json"));
}

TEST(ProgramCaptureTest, MasksTheWorkspaceBeforeTheHome) {
    struct Case {
        std::string text, expected;
    };
    // The second case only matches through the backslashed workspace. The fourth shows that
    // matching is on text, not on path parts.
    const Case cases[] = {
        {"/home/ana/work/run-1/in.wav", "<workspace>/in.wav"},
        {"C:\\home\\ana\\work\\run-1\\x", "C:<workspace>\\x"},
        {"/home/ana/models and \\home\\ana", "~/models and ~"},
        {"/home/ana/work/run-10", "<workspace>0"},
        {"no paths", "no paths"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProgramCapture::masked(c.text, "/home/ana/work/run-1", "/home/ana"), c.expected);
    }
    // Empty paths mask nothing, since replaceAll returns at once on an empty search text.
    EXPECT_EQ(ProgramCapture::masked("/a /b", "", ""), "/a /b");
}

TEST(ProgramCaptureTest, NoRevisionIsUnknown) {
    const auto record = ProgramCapture::make("kavri-parakeet", std::nullopt, {}, "/w", {}, {}, "/h",
                                             UtcMilliseconds{});
    EXPECT_EQ(record["captureId"], "kavri-parakeet-unknown");
    EXPECT_EQ(record["revision"], "unknown");
    EXPECT_EQ(record["command"], Json::array({"kavri-parakeet"}));
}

TEST(ProgramCaptureTest, WrittenFilesKeepOnlySmallTextFiles) {
    ScratchFolder workspace;
    put(workspace / "stdout.txt", "out");
    put(workspace / "stderr.txt", "err");
    put(workspace / "audio.WAV", "RIFF");
    // Of the files here, only edge.txt and result.json are kept. stdout.txt and stderr.txt are
    // skipped by name, audio.WAV by its lower-cased extension, big.txt for its size, folder for
    // not being a file, and link.json for being a link.
    put(workspace / "big.txt", std::string(3 * 1024 * 1024, 'x'));
    put(workspace / "edge.txt", std::string(ProgramCapture::largestFile, 'y'));
    std::filesystem::create_directory(workspace / "folder");
    // The link is made before its target exists; once result.json is written it points at a
    // readable file and is still skipped.
    std::filesystem::create_symlink(workspace / "result.json", workspace / "link.json");
    put(workspace / "result.json", "{\"a\":\"\xC3\"}");
    const auto files = ProgramCapture::writtenFiles(workspace.path());
    ASSERT_EQ(files.size(), 2U);
    // The lone 0xC3 lead byte becomes U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(files.at("result.json"), "{\"a\":\"\xEF\xBF\xBD\"}");
    EXPECT_EQ(files.at("edge.txt").size(), ProgramCapture::largestFile);
    EXPECT_TRUE(ProgramCapture::writtenFiles(workspace / "missing").empty());
}

TEST(ProgramCaptureTest, NumbersRecordsPerProgram) {
    ScratchFolder scratch;
    // Two levels that do not exist yet; write makes them, and the mode checks below see 0700 on
    // the folder and 0600 on the file.
    const auto folder = scratch / "captures" / "deep";
    ScratchFolder workspace;
    put(workspace / "result.json", "{}");
    const RuntimeProcessOutcome outcome{0, "hello", false};
    const auto first = ProgramCapture::write(folder, "/opt/bin/whisper-cli", "r1", {"-x"},
                                             workspace.path(), outcome);
    EXPECT_EQ(first, folder / "whisper-cli-1.json");
    EXPECT_EQ(modeOf(folder), 0700U);
    EXPECT_EQ(modeOf(first), 0600U);
    const auto record = recordAt(first);
    EXPECT_EQ(record["stdout"], "hello");
    EXPECT_EQ(record["files"], Json::object({{"result.json", "{}"}}));
    EXPECT_EQ(record["command"], Json::array({"whisper-cli", "-x"}));

    EXPECT_EQ(
        ProgramCapture::write(folder, "/opt/bin/whisper-cli", "r1", {}, workspace.path(), outcome),
        folder / "whisper-cli-2.json");
    // A longer name after the hyphen counts for the shorter program.
    EXPECT_EQ(
        ProgramCapture::write(folder, "/b/kavri-parakeet-mlx", {}, {}, workspace.path(), outcome),
        folder / "kavri-parakeet-mlx-1.json");
    // One name, "kavri-parakeet-mlx-1.json", matches "kavri-parakeet-", so the count is 1 and the
    // number is 2.
    EXPECT_EQ(ProgramCapture::write(folder, "/b/kavri-parakeet", {}, {}, workspace.path(), outcome),
              folder / "kavri-parakeet-2.json");
    // A removed record leaves its number taken by a later one: the next free number is used.
    std::filesystem::remove(folder / "whisper-cli-1.json");
    // Only whisper-cli-2.json is left, so the count is 1 and 2 is tried first. Being taken, it
    // gives way to 3.
    EXPECT_EQ(
        ProgramCapture::write(folder, "/opt/bin/whisper-cli", "r1", {}, workspace.path(), outcome),
        folder / "whisper-cli-3.json");
    // The taken name keeps its earlier record, with no argument after the program.
    EXPECT_EQ(recordAt(folder / "whisper-cli-2.json")["command"], Json::array({"whisper-cli"}));
}

TEST(ProgramCaptureTest, RacingWritersKeepEveryRecord) {
    ScratchFolder folder;
    ScratchFolder workspace;
    constexpr int writers = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i) {
        threads.emplace_back([&, i] {
            // Eight threads write at once, each with its own status, so distinct statuses under
            // the names 1 to 8 show that no record was overwritten or lost.
            ProgramCapture::write(folder.path(), "/b/whisper-cli", {}, {std::to_string(i)},
                                  workspace.path(), {i, "", false});
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::int64_t> statuses;
    for (int n = 1; n <= writers; ++n) {
        statuses.insert(recordAt(folder / ("whisper-cli-" + std::to_string(n) + ".json"))["status"]
                            .get<std::int64_t>());
    }
    EXPECT_EQ(statuses.size(), static_cast<std::size_t>(writers));
}

TEST(ProgramCaptureTest, RevisionFromTheManifestBesideTheProgram) {
    ScratchFolder scratch;
    // The module's own JSON carries the current schema, so its engine revision is the answer.
    const auto module =
        AcceleratorModule("m", "whisper.cpp", "v1.7.4", ComputeBackend::cuda, "linux", "x86_64",
                          std::nullopt, std::nullopt, {}, "MIT", std::nullopt);
    Json otherSchema = module.toJson();
    // Another schema makes the module route fall through, and the added "executables" entry then
    // gives "listed".
    otherSchema["schema"] = "kavri.accelerator-module.v2";
    otherSchema["executables"] = {{"whisper-cli", {{"revision", "listed"}}}};
    struct Case {
        std::string manifest;
        std::optional<std::string> revision;
    };
    const Case cases[] = {
        {module.toJson().dump(), "v1.7.4"},
        {R"({"executables":{"whisper-cli":{"revision":"abc123"}}})", "abc123"},
        {otherSchema.dump(), "listed"},
        {R"({"executables":{"whisper-cli":{"revision":7}}})", std::nullopt},
        {R"({"executables":{"other":{"revision":"x"}}})", std::nullopt},
        {R"({"executables":[]})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        put(scratch / "manifest.json", c.manifest);
        EXPECT_EQ(ProgramCapture::revision(scratch / "whisper-cli"), c.revision) << c.manifest;
    }
    std::filesystem::remove(scratch / "manifest.json");
    // With no manifest beside the program, the answer is none.
    EXPECT_EQ(ProgramCapture::revision(scratch / "whisper-cli"), std::nullopt);
}

}  // namespace
}  // namespace kavri::programcapturetest
