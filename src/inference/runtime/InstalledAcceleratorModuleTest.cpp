/*
 * Tests build module folders in a scratch folder with the fixture helpers, run the scan once while
 * capturing the log, and compare the accepted folder names and the warnings. Manifests are visited
 * in path order, so both lists come out sorted by folder name.
 */
#include "inference/runtime/InstalledAcceleratorModule.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "inference/runtime/testing/ModuleFolderFixture.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::InstalledAcceleratorModuleTest {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::fileEntry;
using testing::ScratchFolder;
using testing::writeFile;
using testing::writeManifest;
using testing::writeModule;

// Every field but the engine and the files is fixed, so each case differs from a good module in
// one place only.
AcceleratorModule withFiles(std::string engine, std::vector<AcceleratorModuleFile> files) {
    return AcceleratorModule("m", std::move(engine), "r1", ComputeBackend::cpu, "linux", "x86_64",
                             std::nullopt, std::nullopt, std::move(files), "MIT", std::nullopt);
}

std::vector<std::string> folderNames(const std::vector<InstalledAcceleratorModule>& modules) {
    std::vector<std::string> names;
    for (const auto& module : modules) names.push_back(module.folder().filename());
    return names;
}

class InstalledAcceleratorModuleTest : public ::testing::Test {
  protected:
    ScratchFolder scratch;
    // The modules root is not created by the fixture; the first write below it creates it, and the
    // empty-root test relies on its absence.
    fs::path root = scratch / "modules";
};

TEST_F(InstalledAcceleratorModuleTest, RefusesEveryBrokenModuleWithOneWarningAndKeepsTheGoodOne) {
    const std::string bytes = "program";
    const auto good = fileEntry("bin/p", bytes);
    auto upper = good.sha256();
    for (auto& digit : upper) digit = static_cast<char>(std::toupper(digit));
    // "program" is 7 bytes, so "size" fails on byte count alone, "digest" on a digest that is not
    // the file's, and "upper" only on the letter case of the right digest.
    const std::vector<std::pair<std::string, AcceleratorModule>> refused = {
        {"size", withFiles("e", {AcceleratorModuleFile("bin/p", good.sha256(), 6)})},
        {"digest", withFiles("e", {AcceleratorModuleFile("bin/p", std::string(64, 'a'), 7)})},
        {"upper", withFiles("e", {AcceleratorModuleFile("bin/p", upper, 7)})},
        {"dotdot", withFiles("e", {fileEntry("bin/../bin/p", bytes)})},
        {"absolute", withFiles("e", {fileEntry("/bin/p", bytes)})},
        {"missing", withFiles("e", {fileEntry("bin/q", bytes)})},
        {"emptyengine", withFiles("", {good})},
        {"dotengine", withFiles(".", {good})},
        {"dotdotengine", withFiles("..", {good})},
        {"slashengine", withFiles("a/b", {good})},
    };
    for (const auto& [name, module] : refused) {
        writeFile(root / name / "bin/p", bytes);
        writeManifest(root / name, module);
    }
    // Well-formed JSON with an empty file list, so only its schema string can refuse it.
    writeFile(root / "schema/manifest.json",
              R"({"schema":"kavri.accelerator-module.v2","id":"m","engine":"e",)"
              R"("engineRevision":"r","backend":"cpu","operatingSystem":"linux",)"
              R"("architecture":"x86_64","files":[],"licence":"MIT"})");
    writeFile(root / "garbled/manifest.json", "{not json");
    writeModule(root / "writable", "w", "e", ComputeBackend::cpu, {{"bin/p", bytes}});
    // Group write on the module's own folder refuses that module while the root stays trusted.
    fs::permissions(root / "writable", fs::perms::group_write, fs::perm_options::add);
    writeModule(root / "good", "g", "e", ComputeBackend::cpu, {{"bin/p", bytes}});
    // Accepted, because empty path pieces are dropped when the path is checked.
    writeModule(root / "twoslashes", "t", "e", ComputeBackend::cpu, {{"bin//p", bytes}});

    CapturedLog log;
    const auto installed = InstalledAcceleratorModule::installed(root);
    EXPECT_EQ(folderNames(installed), (std::vector<std::string>{"good", "twoslashes"}));
    // "good" sorts before "twoslashes", so index 0 is the module with id "g".
    EXPECT_EQ(installed[0].module().id(), "g");
    std::vector<std::string> expected;
    for (const auto* name :
         {"absolute", "digest", "dotdot", "dotdotengine", "dotengine", "emptyengine", "garbled",
          "missing", "schema", "size", "slashengine", "upper", "writable"}) {
        expected.push_back(std::string("module refused: ") + name);
    }
    EXPECT_EQ(log.messages(KavriLog::Level::warning), expected);
    for (const auto& line : log.captured()) EXPECT_EQ(line.area, "accelerators");
}

TEST_F(InstalledAcceleratorModuleTest, AnOpenModulesRootRefusesEveryModule) {
    writeModule(root / "good", "g", "e", ComputeBackend::cpu, {{"p", "x"}});
    // Others' write on the root makes every module refused, each with its own warning.
    fs::permissions(root, fs::perms::others_write, fs::perm_options::add);
    CapturedLog log;
    EXPECT_TRUE(InstalledAcceleratorModule::installed(root).empty());
    EXPECT_EQ(log.messages(KavriLog::Level::warning),
              (std::vector<std::string>{"module refused: good"}));
}

TEST_F(InstalledAcceleratorModuleTest, ModulesComeInManifestPathOrderWithNestedManifestsRead) {
    writeModule(root / "b", "b", "e", ComputeBackend::cpu, {});
    writeModule(root / "a-x", "ax", "e", ComputeBackend::cpu, {});
    // Module "a" lists its nested manifest as a plain file and is accepted; the scan still reads
    // that nested manifest as a module of its own, and "[1]" fails to decode, giving the warning
    // for "sub".
    writeModule(root / "a", "a", "e", ComputeBackend::cpu, {{"sub/manifest.json", "[1]"}});
    writeModule(root / ".hidden", "h", "e", ComputeBackend::cpu, {});
    CapturedLog log;
    const auto installed = InstalledAcceleratorModule::installed(root);
    // "a-x/…" sorts before "a/…" because "-" comes before "/".
    EXPECT_EQ(folderNames(installed), (std::vector<std::string>{".hidden", "a-x", "a", "b"}));
    EXPECT_EQ(log.messages(KavriLog::Level::warning),
              (std::vector<std::string>{"module refused: sub"}));
}

TEST_F(InstalledAcceleratorModuleTest, AMissingOrEmptyRootHoldsNoModules) {
    // A root that does not exist makes the walk fail at once, which gives an empty list without a
    // warning.
    EXPECT_TRUE(InstalledAcceleratorModule::installed(root).empty());
    fs::create_directories(root);
    EXPECT_TRUE(InstalledAcceleratorModule::installed(root).empty());
}

TEST_F(InstalledAcceleratorModuleTest, LinkedModuleFoldersAreNotFollowed) {
    writeModule(scratch / "elsewhere", "x", "e", ComputeBackend::cpu, {});
    fs::create_directories(root);
    fs::create_directory_symlink(scratch / "elsewhere", root / "linked");
    // The directory link is listed but not entered, so the manifest behind it is never found.
    EXPECT_TRUE(InstalledAcceleratorModule::installed(root).empty());
}

}  // namespace
}  // namespace kavri::InstalledAcceleratorModuleTest
