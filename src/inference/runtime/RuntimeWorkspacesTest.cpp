/*
 * Tests workspace naming, creation and clean-up. A table pairs folder names with the owner each
 * yields, and workspaces are made through a runner whose root is a scratch folder. A root under a
 * scratch XDG_CACHE_HOME must stay this user's own plain folder. Leftover removal runs over a mix
 * of workspaces, a plain file, a link and an unrelated folder.
 */
#include "inference/runtime/RuntimeWorkspaces.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "inference/runtime/RuntimeProcessRunning.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri::runtimeworkspacestest {
namespace {

using testing::CapturedLog;
using testing::ScratchFolder;
using testing::thrownErrorNumber;

// A well-formed upper-case UUID text; names built with it differ only in stage and pid.
constexpr const char* uuid = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
// No process has this pid: it is beyond the kernel's largest.
constexpr ProcessID endedOwner = 2147483647;

// lstat reports a link's own mode, not its target's, and the mask keeps permission and special
// bits while dropping the file type. A failed lstat leaves the zeroed info, so 0 comes back.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Sets an environment variable for the scope and puts the old value back.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        // The old value is copied because a later setenv may change the storage that getenv points
        // into.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // Puts back the value seen at construction, or unsets a variable that had none.
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// A runner that only answers its workspace root.
class RootOnlyRunner : public RuntimeProcessRunning {
  public:
    // With no root, workspaceRoot falls back to the base class's own root, which the private-root
    // test expects under XDG_CACHE_HOME.
    explicit RootOnlyRunner(std::optional<std::filesystem::path> root) : root_(std::move(root)) {}
    // Never starts anything; the tests use only workspaceRoot and makeWorkspace.
    RuntimeProcessOutcome run(const std::filesystem::path&, const std::vector<std::string>&,
                              const std::filesystem::path&,
                              const std::shared_ptr<TranscriptionCancellation>&, double,
                              const LineAction&, const LineAction&) override {
        return {};
    }
    std::filesystem::path workspaceRoot() const override {
        return root_ ? *root_ : RuntimeProcessRunning::workspaceRoot();
    }

  private:
    std::optional<std::filesystem::path> root_;
};

// Hyphens inside the stage are allowed, an empty stage still makes eight parts, and lower-case
// UUID text is accepted. Refused names: pid 0, an empty pid, 2147483648, a signed "+42", a UUID
// one digit short, one with a moved hyphen or a non-hex G, a prefix in other case or another word,
// seven parts ("kavri-4242-" + UUID), and the empty name.
TEST(RuntimeWorkspacesTest, OwnerOfAWorkspaceName) {
    const struct {
        std::string name;
        std::optional<ProcessID> owner;
    } cases[] = {
        {std::string("kavri-transcription-4242-") + uuid, 4242},
        {std::string("kavri-speaker-pass-two-4242-") + uuid, 4242},
        {std::string("kavri--4242-") + uuid, 4242},
        {std::string("kavri-language-1-") + "3f2504e0-4f89-41d3-9a0c-0305e82c3301", 1},
        {std::string("kavri-outline-2147483647-") + uuid, 2147483647},
        {std::string("kavri-transcription-0-") + uuid, std::nullopt},
        {std::string("kavri-transcription--") + uuid, std::nullopt},
        {std::string("kavri-transcription-2147483648-") + uuid, std::nullopt},
        {std::string("kavri-transcription-+42-") + uuid, std::nullopt},
        {std::string("kavri-transcription-4242-") + "3F2504E0-4F89-41D3-9A0C-0305E82C330",
         std::nullopt},
        {std::string("kavri-transcription-4242-") + "3F2504E0-4F89-41D3-9A0C0-305E82C3301",
         std::nullopt},
        {std::string("kavri-transcription-4242-") + "3F2504E0-4F89-41D3-9A0C-0305E82C33G1",
         std::nullopt},
        {std::string("Kavri-transcription-4242-") + uuid, std::nullopt},
        {std::string("other-transcription-4242-") + uuid, std::nullopt},
        {std::string("kavri-4242-") + uuid, std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& example : cases) {
        EXPECT_EQ(RuntimeWorkspaces::owner(example.name), example.owner) << example.name;
    }
}

// makeWorkspace puts the folder directly under the runner's root, names it after this process and
// gives it mode 0700.
TEST(RuntimeWorkspacesTest, MadeWorkspaceIsPrivateAndNamesThisProcess) {
    const ScratchFolder folder;
    const RootOnlyRunner runner(folder / "root");
    const auto workspace = runner.makeWorkspace("transcription");
    EXPECT_EQ(workspace.parent_path(), folder / "root");
    EXPECT_EQ(RuntimeWorkspaces::owner(workspace.filename().native()), ::getpid());
    EXPECT_TRUE(workspace.filename().native().starts_with("kavri-transcription-" +
                                                          std::to_string(::getpid()) + "-"));
    EXPECT_EQ(modeOf(workspace), 0700u);
    // Two calls in one process differ only by their random UUID, so each call gives a new folder.
    EXPECT_NE(runner.makeWorkspace("transcription"), workspace);
}

TEST(RuntimeWorkspacesTest, PrivateRootLiesInTheCacheFolderAndMustBeOurs) {
    const ScratchFolder folder;
    // Points the user cache into the scratch folder, so privateRoot works there.
    const ScopedVariable cache("XDG_CACHE_HOME", (folder / "cache").native());
    const RootOnlyRunner runner(std::nullopt);
    EXPECT_EQ(runner.workspaceRoot(), folder / "cache/kavri/workspaces");
    EXPECT_EQ(modeOf(folder / "cache/kavri/workspaces"), 0700u);
    EXPECT_EQ(runner.makeWorkspace("speakers").parent_path(), folder / "cache/kavri/workspaces");

    ::chmod((folder / "cache/kavri/workspaces").c_str(), 0750);
    EXPECT_EQ(thrownErrorNumber([] { RuntimeWorkspaces::privateRoot(); }), EACCES);
    std::filesystem::remove_all(folder / "cache/kavri/workspaces");
    std::filesystem::create_directory(folder / "elsewhere");
    // A link in the root's place is refused too, although its target is an ordinary folder of this
    // user.
    std::filesystem::create_directory_symlink(folder / "elsewhere",
                                              folder / "cache/kavri/workspaces");
    EXPECT_EQ(thrownErrorNumber([] { RuntimeWorkspaces::privateRoot(); }), EACCES);
}

// Only the two ended-owner workspaces are removed, one of them with a hyphen in its stage. Kept
// are the workspace of this running process, "kavri-notes" (too few parts), and a plain file and a
// link that both carry an ended owner's name.
TEST(RuntimeWorkspacesTest, OnlyWorkspacesOfEndedOwnersAreRemoved) {
    const ScratchFolder folder;
    const auto root = folder / "root";
    std::filesystem::create_directory(root);
    const auto ended = RuntimeWorkspaces::name("transcription", endedOwner, uuid);
    const auto endedHyphen = RuntimeWorkspaces::name("speaker-pass", endedOwner, uuid);
    const auto running = RuntimeWorkspaces::name("transcription", ::getpid(), uuid);
    const auto plainFile = RuntimeWorkspaces::name("language", endedOwner, uuid);
    const auto link = RuntimeWorkspaces::name("outline", endedOwner, uuid);
    const std::string other = "kavri-notes";
    for (const auto& name : {ended, endedHyphen, running, other}) {
        std::filesystem::create_directory(root / name);
        std::ofstream(root / name / "input.wav") << "x";
    }
    std::ofstream(root / plainFile) << "x";
    std::filesystem::create_directory(folder / "target");
    std::ofstream(folder / "target/kept") << "x";
    // The link points at a folder holding a file, so the file's survival shows that removal never
    // follows the link.
    std::filesystem::create_directory_symlink(folder / "target", root / link);

    const CapturedLog log;
    EXPECT_EQ(RuntimeWorkspaces::removeLeftovers(root), 2);
    EXPECT_FALSE(std::filesystem::exists(root / ended));
    EXPECT_FALSE(std::filesystem::exists(root / endedHyphen));
    for (const auto& name : {running, other, plainFile, link}) {
        // symlink_status lets exists see the link itself rather than its target.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(root / name))) << name;
    }
    EXPECT_TRUE(std::filesystem::exists(folder / "target/kept"));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"inference: 2 workspaces left by an ended run are removed"});

    // A second pass finds nothing and a missing folder answers 0 without throwing; neither logs,
    // so the log keeps its one line.
    EXPECT_EQ(RuntimeWorkspaces::removeLeftovers(root), 0);
    EXPECT_EQ(RuntimeWorkspaces::removeLeftovers(folder / "missing"), 0);
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(RuntimeWorkspacesTest, RunLimits) {
    EXPECT_EQ(RuntimeRunLimits::runLimit, 1800);
    EXPECT_EQ(RuntimeRunLimits::forDuration(1'000'000), 1800);
    EXPECT_EQ(RuntimeRunLimits::forDuration(7'200'000), 3600);
    EXPECT_EQ(RuntimeRunLimits::forDuration(0), 1800);
}

}  // namespace
}  // namespace kavri::runtimeworkspacestest
