/*
 * Tests AcceleratorAssembly in two fixtures, both over a scratch folder. AcceleratorLayingTest
 * writes modules with writeModule and calls lay directly on state/accelerators/whisper.cpp.
 * AcceleratorAssembleTest writes modules under root and runs assemble(), which verifies them,
 * chooses through the selection store and lays each engine. In both, a RecordingLayout copies each
 * file and records every question and placement. That lets the tests check which files were
 * placed, in what order, with which runtime-library answer, and whether anything still stood at
 * the target when place was called.
 */
#include "inference/runtime/AcceleratorAssembly.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "inference/runtime/testing/ModuleFolderFixture.hpp"
#include "inference/score/testing/ListedProbe.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::AcceleratorAssemblyTest {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::fileBytes;
using testing::ModuleFiles;
using testing::ScratchFolder;
using testing::writeFile;
using testing::writeModule;

// Copies each file and says yes for the programs it was told; records every question.
class RecordingLayout : public AcceleratorLayout {
  public:
    // programs_ holds bare file names, not paths, so one name answers yes wherever the file lies
    // in the folder.
    explicit RecordingLayout(std::set<std::string> programs) : programs_(std::move(programs)) {}

    // Every path asked is recorded, including the paths of runtime libraries beside programs. The
    // answer looks only at the last path part, so both "bin/whisper-cli" and "whisper-cli" count
    // as programs.
    bool needsRuntimeLibraries(const std::string& relativePath) override {
        asked.insert(relativePath);
        return programs_.contains(fs::path(relativePath).filename().string());
    }
    void place(const fs::path& source, const fs::path& target, bool needs) override {
        std::error_code failure;
        // symlink_status does not follow links, so a dangling link at target still counts as
        // something there. The error_code form makes a missing target give false instead of
        // throwing.
        const bool somethingThere = fs::exists(fs::symlink_status(target, failure));
        placed.push_back({source, target, needs, somethingThere});
        // copy_file without options throws when target already exists, so a laying that left
        // anything at target fails here.
        fs::copy_file(source, target);
    }

    // One entry per place call, kept in call order, so tests can index placed[0], placed[1].
    struct Placed {
        fs::path source, target;
        bool needsRuntimeLibraries;
        bool somethingThere;
    };
    std::set<std::string> asked;
    std::vector<Placed> placed;

    std::vector<std::string> placedNames(const fs::path& folder) const {
        std::vector<std::string> names;
        // Paths relative to folder, in placement order, e.g. folder/bin/whisper-cli becomes
        // "bin/whisper-cli".
        for (const auto& entry : placed) names.push_back(entry.target.lexically_relative(folder));
        return names;
    }

  private:
    std::set<std::string> programs_;
};

// Lists everything below folder as relative paths (links as they are).
std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> names;
    // recursive_directory_iterator does not descend into linked folders by default, so a link is
    // listed itself and what it points at is not. Folders appear as entries too, e.g. "bin" beside
    // "bin/whisper-cli".
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        names.insert(item.path().lexically_relative(folder));
    }
    return names;
}

class AcceleratorLayingTest : public ::testing::Test {
  protected:
    // Builds a fresh assembly on each call, with no devices and no starter, so that each laying
    // can be given its own runtime libraries.
    AcceleratorAssembly assembly(std::vector<fs::path> libraries = {}) const {
        return AcceleratorAssembly(
            scratch / "modules", state,
            std::make_shared<testing::ListedProbe>(std::vector<ComputeDevice>{}), "linux", "x86_64",
            layout, nullptr, std::nullopt, "1.0", std::move(libraries));
    }
    InstalledAcceleratorModule module(const std::string& name, ComputeBackend backend,
                                      const ModuleFiles& files) const {
        const auto folder = scratch / "modules" / name;
        // Writes the module's files and manifest under scratch/modules/name and pairs that folder
        // with the returned manifest, the pairing that lay consumes.
        return {folder, writeModule(folder, name, "whisper.cpp", backend, files)};
    }
    void lay(const std::vector<InstalledAcceleratorModule>& modules,
             std::vector<fs::path> libraries = {}) {
        // Clearing placed first means each laying's record shows only what that laying placed; an
        // empty record proves every file was left alone.
        layout->placed.clear();
        assembly(std::move(libraries)).lay(modules, folder);
    }

    ScratchFolder scratch;
    fs::path state = scratch / "state";
    // The same folder assemble() uses for this engine, state/"accelerators"/engine, so the
    // accelerators folder above it is also made by laying.
    fs::path folder = state / "accelerators" / "whisper.cpp";
    std::shared_ptr<RecordingLayout> layout =
        std::make_shared<RecordingLayout>(std::set<std::string>{"whisper-cli", "tool"});
    InstalledAcceleratorModule cpu =
        module("cpu", ComputeBackend::cpu, {{"bin/whisper-cli", "cpu program"}, {"README", "r"}});
};

// Placement follows path order: "README" precedes "bin/whisper-cli" because 'R' (0x52) sorts
// before 'b' (0x62). Every folder made, including the accelerators folder above, must be mode
// 0700. The second laying places nothing, because both files pass isUnchanged.
TEST_F(AcceleratorLayingTest, LaysOwnerOnlyFoldersInPathOrderAndASecondLayingTouchesNothing) {
    lay({cpu});
    EXPECT_EQ(layout->placedNames(folder), (std::vector<std::string>{"README", "bin/whisper-cli"}));
    EXPECT_EQ(fileBytes(folder / "bin/whisper-cli"), "cpu program");
    for (const auto& made : {folder.parent_path(), folder, folder / "bin"}) {
        struct stat facts {};
        ASSERT_EQ(::stat(made.c_str(), &facts), 0);
        EXPECT_EQ(facts.st_mode & 0777, 0700U) << made;
    }
    EXPECT_TRUE(layout->placed[1].needsRuntimeLibraries);
    EXPECT_FALSE(layout->placed[0].needsRuntimeLibraries);

    lay({cpu});
    EXPECT_TRUE(layout->placed.empty());
    EXPECT_EQ(listing(folder), (std::set<std::string>{"README", "bin", "bin/whisper-cli"}));
}

// A hidden file, a whole unwanted tree and a stray beside a wanted file all go. The folder bin
// stays because it still holds bin/whisper-cli.
TEST_F(AcceleratorLayingTest, StraysGoWhileFoldersHoldingWantedFilesStay) {
    writeFile(folder / ".hidden", "x");
    writeFile(folder / "old/deep/file", "x");
    writeFile(folder / "bin/stray", "x");
    lay({cpu});
    EXPECT_EQ(listing(folder), (std::set<std::string>{"README", "bin", "bin/whisper-cli"}));
}

// README differs in digest, so it is placed again. The link to a file with identical bytes is also
// replaced, since a link never counts as unchanged. The link's target keeps its bytes, and
// somethingThere stays false throughout, showing lay removes before place.
TEST_F(AcceleratorLayingTest, ChangedFilesAndLinksInPlaceOfFilesArePlacedAgain) {
    lay({cpu});
    writeFile(folder / "README", "changed");
    fs::remove(folder / "bin/whisper-cli");
    writeFile(scratch / "identical", "cpu program");
    fs::create_symlink(scratch / "identical", folder / "bin/whisper-cli");
    lay({cpu});
    EXPECT_EQ(layout->placedNames(folder), (std::vector<std::string>{"README", "bin/whisper-cli"}));
    EXPECT_FALSE(fs::is_symlink(folder / "bin/whisper-cli"));
    EXPECT_EQ(fileBytes(scratch / "identical"), "cpu program");
    for (const auto& placed : layout->placed) EXPECT_FALSE(placed.somethingThere);
}

TEST_F(AcceleratorLayingTest, ADanglingLinkAtAWantedPathIsRemovedBeforePlacing) {
    fs::create_directories(folder / "bin");
    fs::create_symlink(scratch / "gone", folder / "bin/whisper-cli");
    lay({cpu});
    // Two placements show the dangling link did not count as unchanged, and placed[1] shows it was
    // removed before place ran.
    ASSERT_EQ(layout->placed.size(), 2U);
    EXPECT_FALSE(layout->placed[1].somethingThere);
    EXPECT_EQ(fileBytes(folder / "bin/whisper-cli"), "cpu program");
}

// A link standing as the folder bin and a link to a file are both removed as links. Nothing
// outside is entered or deleted, and bin is made again as a real folder.
TEST_F(AcceleratorLayingTest, LinksPointingOutsideAreRemovedWhileTheirTargetsSurvive) {
    writeFile(scratch / "outside/keep", "precious");
    fs::create_directories(folder);
    fs::create_symlink(scratch / "outside", folder / "bin");
    fs::create_symlink(scratch / "outside/keep", folder / "link");
    lay({cpu});
    EXPECT_EQ(fileBytes(scratch / "outside/keep"), "precious");
    EXPECT_EQ(listing(scratch / "outside"), (std::set<std::string>{"keep"}));
    EXPECT_FALSE(fs::is_symlink(folder / "bin"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "link")));
    EXPECT_EQ(listing(folder), (std::set<std::string>{"README", "bin", "bin/whisper-cli"}));
}

// Only two placements happen: README, then bin/whisper-cli taken from gpu. The cpu module's
// whisper-cli is never placed and then overwritten.
TEST_F(AcceleratorLayingTest, TheLaterModulesFileWinsAtTheSamePath) {
    const auto gpu = module("gpu", ComputeBackend::cuda, {{"bin/whisper-cli", "gpu program"}});
    lay({cpu, gpu});
    EXPECT_EQ(fileBytes(folder / "bin/whisper-cli"), "gpu program");
    EXPECT_EQ(layout->placed[1].source, scratch / "modules/gpu/bin/whisper-cli");
}

// tools/tool is a program because "tool" is answered yes, so a library lies in tools. top/README
// is not a program, so none lies in top. The second laying places nothing, so laid libraries also
// pass the unchanged check. The third laying with a top-level program puts the library at the
// folder's top and removes bin, tools and top.
TEST_F(AcceleratorLayingTest, RuntimeLibrariesLieBesideEveryProgram) {
    writeFile(scratch / "libs/libruntime.so", "library");
    const auto both = module("both", ComputeBackend::cpu,
                             {{"bin/whisper-cli", "p"}, {"tools/tool", "t"}, {"top/README", "r"}});
    lay({both}, {scratch / "libs/libruntime.so"});
    EXPECT_EQ(fileBytes(folder / "bin/libruntime.so"), "library");
    EXPECT_EQ(fileBytes(folder / "tools/libruntime.so"), "library");
    EXPECT_FALSE(fs::exists(folder / "top/libruntime.so"));
    EXPECT_TRUE(layout->asked.contains("bin/libruntime.so"));

    lay({both}, {scratch / "libs/libruntime.so"});
    EXPECT_TRUE(layout->placed.empty());

    const auto top = module("top", ComputeBackend::cpu, {{"whisper-cli", "p"}});
    lay({top}, {scratch / "libs/libruntime.so"});
    EXPECT_EQ(listing(folder), (std::set<std::string>{"whisper-cli", "libruntime.so"}));
}

// A module file at a library's path wins over the configured library. It is placed first because
// "bin/libruntime.so" sorts before "bin/whisper-cli" ('l' before 'w').
TEST_F(AcceleratorLayingTest, AModulesOwnFileKeepsARuntimeLibrarysName) {
    writeFile(scratch / "libs/libruntime.so", "library");
    const auto own = module("own", ComputeBackend::cpu,
                            {{"bin/whisper-cli", "p"}, {"bin/libruntime.so", "own build"}});
    lay({own}, {scratch / "libs/libruntime.so"});
    EXPECT_EQ(fileBytes(folder / "bin/libruntime.so"), "own build");
    EXPECT_EQ(layout->placed[0].source, scratch / "modules/own/bin/libruntime.so");
}

// The loop runs once with a layout for which whisper-cli needs libraries, and once with one for
// which nothing does. Both must throw with the same description and library path, and the stray
// must still stand, so the library check never depends on the layout's answers.
TEST_F(AcceleratorLayingTest, AnUnreadableRuntimeLibraryEndsEveryLayingBeforeAnythingChanges) {
    writeFile(folder / "stray", "x");
    const auto missing = scratch / "libs/libgone.so";
    const auto quiet = std::make_shared<RecordingLayout>(std::set<std::string>{});
    for (const auto& used : {layout, quiet}) {
        // The fixture's lay places through layout, so reassigning it switches the layout for the
        // next laying.
        layout = used;
        try {
            lay({cpu}, {missing});
            FAIL() << "laid without its runtime library";
        } catch (const RuntimeLibraryMissing& error) {
            EXPECT_EQ(error.description(), "the runtime library libgone.so is missing from " +
                                               (scratch / "libs").string());
            EXPECT_EQ(error.library(), missing);
        }
        EXPECT_TRUE(fs::exists(folder / "stray"));
        EXPECT_TRUE(layout->placed.empty());
    }
}

TEST_F(AcceleratorLayingTest, LayingNoModulesEmptiesTheFolder) {
    lay({cpu});
    writeFile(folder / "more/stray", "x");
    lay({});
    // fs::is_empty requires the folder to exist, so laying no modules keeps the folder but removes
    // everything in it.
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(AcceleratorLayingTest, AFailingPlaceEndsLayingWithItsError) {
    class Refusing : public RecordingLayout {
      public:
        Refusing() : RecordingLayout({}) {}
        void place(const fs::path&, const fs::path&, bool) override {
            throw std::runtime_error("no room");
        }
    };
    const auto refusing = std::make_shared<Refusing>();
    const AcceleratorAssembly refused(
        scratch / "modules", state,
        std::make_shared<testing::ListedProbe>(std::vector<ComputeDevice>{}), "linux", "x86_64",
        refusing, nullptr, std::nullopt, "1.0", {});
    // The layout's own exception type passes through lay unchanged.
    EXPECT_THROW(refused.lay({cpu}, folder), std::runtime_error);
}

TEST_F(AcceleratorLayingTest, UnchangedMeansARegularFileWithTheEntrysSizeAndDigest) {
    writeFile(folder / "a", "bytes");
    fs::create_symlink(folder / "a", folder / "link");
    const auto entry = testing::fileEntry("a", "bytes");
    // A regular file whose bytes match the entry counts as unchanged. A link to that same file
    // does not, nor does a missing file, nor a file whose bytes differ from the entry's.
    EXPECT_TRUE(AcceleratorAssembly::isUnchanged(folder / "a", entry, folder));
    EXPECT_FALSE(AcceleratorAssembly::isUnchanged(folder / "link",
                                                  testing::fileEntry("link", "bytes"), folder));
    EXPECT_FALSE(AcceleratorAssembly::isUnchanged(folder / "missing",
                                                  testing::fileEntry("missing", ""), folder));
    EXPECT_FALSE(
        AcceleratorAssembly::isUnchanged(folder / "a", testing::fileEntry("a", "other"), folder));
}

// One CUDA GPU device, enough to make the store choose a CUDA module.
ComputeDevice cudaDevice() {
    return ComputeDevice(ComputeBackend::cuda, ComputeDeviceKind::gpu, "GPU", "pci:0000:01:00.0",
                         "NVIDIA", "12.4", "550.54", 8'000'000'000, 8'000'000'000, std::nullopt,
                         std::nullopt);
}

class AcceleratorAssembleTest : public ::testing::Test {
  protected:
    // Devices are read when the assembly is built, so tests set devices before calling assembly().
    AcceleratorAssembly assembly() const {
        return AcceleratorAssembly(root, state, std::make_shared<testing::ListedProbe>(devices),
                                   "linux", "x86_64", layout, nullptr, std::nullopt, "1.0", {});
    }
    AcceleratorModule module(const std::string& folder, const std::string& id,
                             ComputeBackend backend, const ModuleFiles& files,
                             const std::string& engine = "whisper.cpp") const {
        // The folder name and the module id differ on purpose (e.g. folder "1-cpu" with id
        // "whisper-cpu"). Refusal logs use the folder name, while choices use the id.
        return writeModule(root / folder, id, engine, backend, files);
    }

    ScratchFolder scratch;
    fs::path root = scratch / "modules";
    fs::path state = scratch / "state";
    std::vector<ComputeDevice> devices;
    std::shared_ptr<RecordingLayout> layout =
        std::make_shared<RecordingLayout>(std::set<std::string>{"whisper-cli"});
};

TEST_F(AcceleratorAssembleTest, ACudaChoiceLaysTheCpuModulesThenTheGpuModule) {
    const auto cpu = module("1-cpu", "whisper-cpu", ComputeBackend::cpu,
                            {{"bin/whisper-cli", "cpu"}, {"bin/cpu-only", "c"}});
    const auto cuda = module("2-cuda", "whisper-cuda", ComputeBackend::cuda,
                             {{"bin/whisper-cli", "cuda"}, {"lib/libcuda-part.so", "l"}});
    devices = {cudaDevice()};
    CapturedLog log;
    // The log is captured before assemble() so the single "runs on" line is seen. recorded() then
    // goes through a second assembly, showing the choice was written to disk under state.
    const auto engines = assembly().assemble();
    ASSERT_EQ(engines.size(), 1U);
    const auto& engine = engines.at("whisper.cpp");
    EXPECT_EQ(engine.choice.module(), "whisper-cuda");
    EXPECT_EQ(engine.choice.device()->apiIndex(), 0);
    EXPECT_EQ(engine.folder, state / "accelerators" / "whisper.cpp");
    EXPECT_EQ(engine.modules, (std::vector<AcceleratorModule>{cpu, cuda}));
    EXPECT_EQ(fileBytes(engine.folder / "bin/whisper-cli"), "cuda");
    EXPECT_EQ(listing(engine.folder),
              (std::set<std::string>{"bin", "bin/whisper-cli", "bin/cpu-only", "lib",
                                     "lib/libcuda-part.so"}));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"accelerators: whisper.cpp runs on cuda (whisper-cuda)"}));
    EXPECT_EQ(assembly().recorded()->choices().at("whisper.cpp").module(), "whisper-cuda");
}

TEST_F(AcceleratorAssembleTest, ACpuChoiceLaysEveryCpuModuleTheLaterWinning) {
    const auto first = module("a", "cpu-a", ComputeBackend::cpu, {{"p", "a"}, {"only-a", "a"}});
    const auto second = module("b", "cpu-b", ComputeBackend::cpu, {{"p", "b"}});
    module("c", "whisper-cuda", ComputeBackend::cuda, {{"p", "cuda"}});
    // With no devices, the CPU backend is chosen. Both CPU modules are laid, in the order a then
    // b, so b's "p" wins; the CUDA module is not laid at all.
    const auto engines = assembly().assemble();
    const auto& engine = engines.at("whisper.cpp");
    EXPECT_EQ(engine.choice.backend(), ComputeBackend::cpu);
    EXPECT_EQ(engine.modules, (std::vector<AcceleratorModule>{first, second}));
    EXPECT_EQ(fileBytes(engine.folder / "p"), "b");
    EXPECT_EQ(listing(engine.folder), (std::set<std::string>{"p", "only-a"}));
}

TEST_F(AcceleratorAssembleTest, ARefusedModuleLeavesTheOthersAssembling) {
    module("a", "cpu-a", ComputeBackend::cpu, {{"p", "a"}});
    // Overwriting a listed file after the manifest was written makes verification refuse module a.
    // It is logged as "module refused: a", and b is chosen from what remains.
    writeFile(root / "a/p", "changed");
    module("b", "cpu-b", ComputeBackend::cpu, {{"p", "b"}});
    CapturedLog log;
    const auto engines = assembly().assemble();
    EXPECT_EQ(engines.at("whisper.cpp").choice.module(), "cpu-b");
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"accelerators: module refused: a",
                                        "accelerators: whisper.cpp runs on cpu (cpu-b)"}));
}

TEST_F(AcceleratorAssembleTest, NoModulesStillChoosesAndAnswersNothing) {
    // Even with nothing installed, the store writes a record, empty of choices.
    EXPECT_TRUE(assembly().assemble().empty());
    EXPECT_TRUE(assembly().recorded()->choices().empty());
    EXPECT_TRUE(assembly().installedModules().empty());
}

TEST_F(AcceleratorAssembleTest, AFailingChoiceLaysNothing) {
    module("a", "cpu-a", ComputeBackend::cpu, {{"p", "a"}});
    // A regular file where the state folder belongs makes the store fail. assemble() must throw
    // before any placement and leave that file as it was.
    writeFile(state, "a file where the state folder belongs");
    EXPECT_THROW(assembly().assemble(), std::exception);
    EXPECT_TRUE(layout->placed.empty());
    EXPECT_TRUE(fs::is_regular_file(state));
}

TEST_F(AcceleratorAssembleTest, FoldersOfEnginesWithoutAChoiceAreLeftAlone) {
    writeFile(state / "accelerators/llama.cpp/kept", "x");
    module("a", "cpu-a", ComputeBackend::cpu, {{"p", "a"}});
    (void)assembly().assemble();
    EXPECT_TRUE(fs::exists(state / "accelerators/llama.cpp/kept"));
}

TEST_F(AcceleratorAssembleTest, MarkFailedRecordsACrashOfTheModule) {
    module("a", "cpu-a", ComputeBackend::cpu, {{"p", "a"}});
    module("c", "whisper-cuda", ComputeBackend::cuda, {{"p", "cuda"}});
    devices = {cudaDevice()};
    EXPECT_EQ(assembly().assemble().at("whisper.cpp").choice.module(), "whisper-cuda");
    // A crash recorded for the CUDA module makes the next assemble() fall back to the CPU module
    // on the same devices.
    assembly().markFailed("whisper-cuda");
    const auto record = assembly().recorded();
    ASSERT_EQ(record->failed(), (std::vector<std::string>{"whisper-cuda"}));
    EXPECT_EQ(record->verdicts()[0].outcome(), AcceleratorVerdict::Outcome::crashed);
    EXPECT_EQ(assembly().assemble().at("whisper.cpp").choice.module(), "cpu-a");
}

TEST_F(AcceleratorAssembleTest, TheProgramFolderRuleIsTheKeptEnginesOne) {
    // The program folder is "engines-" + program inside the given folder.
    EXPECT_EQ(AcceleratorAssembly::programFolder("kavri-inference", "/s"),
              fs::path("/s/engines-kavri-inference"));
}

}  // namespace
}  // namespace kavri::AcceleratorAssemblyTest
