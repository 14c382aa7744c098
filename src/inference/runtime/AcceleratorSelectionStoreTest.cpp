/*
 * Runs AcceleratorSelectionStore against a scratch state folder. Each test makes stores through
 * storeOf, whose clock reads a shared time point that the test moves to age or back-date verdicts.
 * Results are checked through recorded(), the raw bytes of "accelerators.json" and the captured
 * log lines, which the store writes as "accelerators: message". Small factories build the Vulkan
 * and CPU modules and the Vulkan device, so a case can change one field (revision, a file digest,
 * the driver) and see whether a verdict survives the next select.
 */
#include "inference/runtime/AcceleratorSelectionStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "inference/score/testing/ListedProbe.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/testing/LockHoldingChild.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::AcceleratorSelectionStoreTest {
namespace {

namespace fs = std::filesystem;
using Outcome = AcceleratorVerdict::Outcome;
using std::chrono::hours;
using Time = std::chrono::system_clock::time_point;

// Fixed 64-character file digests. Passing digestA as the second file's digest changes the
// module's build, which the build test relies on.
const std::string digestA(64, 'a');
const std::string digestB(64, 'b');

// The files are listed out of path order (lib/b before bin/a), so the expected build digest shows
// that build() sorts by path. The revision and the second file's digest can be changed to give a
// different build.
AcceleratorModule vulkanModule(std::string revision = "r1", std::string secondDigest = digestB) {
    return AcceleratorModule("whisper-vulkan", "whisper.cpp", std::move(revision),
                             ComputeBackend::vulkan, "linux", "x86_64", std::nullopt, std::nullopt,
                             {AcceleratorModuleFile("lib/b", std::move(secondDigest), 9),
                              AcceleratorModuleFile("bin/a", digestA, 3)},
                             "MIT", std::nullopt);
}

// A module with no files, chosen when the Vulkan module is left out. Its id lets tests tell a
// fallback from the GPU choice.
AcceleratorModule cpuModule() {
    return AcceleratorModule("whisper-cpu", "whisper.cpp", "r1", ComputeBackend::cpu, "linux",
                             "x86_64", std::nullopt, std::nullopt, {}, "MIT", std::nullopt);
}

// A GPU with physical ID "pci:1" and driver "1.0", matching the device fields of verdicts recorded
// by default. The trailing API index 0 and 16-bit storage true are what the selection tests
// require before a Vulkan device can be used.
ComputeDevice vulkanDevice(std::optional<std::string> driver = "1.0",
                           std::optional<std::uint64_t> freeBytes = 1000) {
    return ComputeDevice(ComputeBackend::vulkan, ComputeDeviceKind::gpu, "GPU", "pci:1",
                         std::nullopt, std::nullopt, std::move(driver), freeBytes, std::nullopt, 0,
                         true);
}

class AcceleratorSelectionStoreTest : public ::testing::Test {
  protected:
    // The lambda copies the shared_ptr, so every store made here sees later changes to *clock. The
    // "1.0" default matches the app version of the verdicts the tests build by hand.
    AcceleratorSelectionStore storeOf(std::optional<std::string> appVersion = "1.0") const {
        return AcceleratorSelectionStore(state, std::move(appVersion),
                                         [clock = clock] { return *clock; });
    }
    std::vector<AcceleratorModule> modules() const { return {vulkanModule(), cpuModule()}; }
    // at() throws when select made no whisper.cpp choice, so a case that loses every module fails
    // loudly rather than comparing an empty id.
    std::string chosenModule(const AcceleratorSelectionStore& store,
                             const std::vector<AcceleratorModule>& list,
                             const std::vector<ComputeDevice>& devices) const {
        return store.select(list, devices, "linux", "x86_64").at("whisper.cpp").module();
    }
    // Overwrites the record with raw bytes and creates the folder first, so a test can plant a
    // record the store did not write.
    void put(std::string_view bytes) const {
        fs::create_directories(state);
        std::ofstream(state / "accelerators.json") << bytes;
    }
    std::string fileBytes() const {
        std::ifstream in(state / "accelerators.json");
        return {std::istreambuf_iterator<char>(in), {}};
    }

    testing::ScratchFolder folder;
    // Two levels below the scratch root, so the first write must create missing parents. The
    // permission check looks at the innermost folder.
    fs::path state = folder.path() / "state" / "engines";
    // Shared with every store from storeOf. Tests assign to *clock to move verdict times forward
    // or back.
    std::shared_ptr<Time> clock = std::make_shared<Time>(Time{} + hours(500'000));
    testing::CapturedLog log;
};

// Before any write recorded() is empty. After select, the record holds only the choices and no
// verdicts, the file bytes equal encoded() exactly, the file is 0600, the folder 0700, and nothing
// is logged.
TEST_F(AcceleratorSelectionStoreTest, FirstRunWritesTheChoicesOwnerOnly) {
    const auto store = storeOf();
    EXPECT_FALSE(store.recorded());
    const auto choices = store.select(modules(), {vulkanDevice()}, "linux", "x86_64");
    ASSERT_EQ(choices.size(), 1U);
    EXPECT_EQ(choices.at("whisper.cpp").module(), "whisper-vulkan");
    const AcceleratorSelectionRecord expected(choices, {});
    EXPECT_EQ(store.recorded(), expected);
    EXPECT_EQ(fileBytes(), expected.encoded());
    EXPECT_FALSE(expected.routeBaselines().empty());
    struct stat info {};
    ASSERT_EQ(::stat(store.recordFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    ASSERT_EQ(::stat(state.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);
    EXPECT_TRUE(log.lines().empty());
}

// A record whose schema marker differs is treated as absent: its verdict is forgotten and the
// crashed Vulkan module is chosen again. Select then writes a fresh record with no verdicts, and
// bytes that are not JSON also read as none.
TEST_F(AcceleratorSelectionStoreTest, ARecordOfAnotherSchemaCountsAsNone) {
    const auto store = storeOf();
    store.markFailed("whisper-vulkan", modules(), Outcome::crashed);
    auto bytes = fileBytes();
    // Both markers are 12 characters long, so only the schema marker changes and the rest of the
    // encoded bytes stay as written.
    bytes.replace(bytes.find("selection.v3"), 12, "selection.v2");
    put(bytes);
    EXPECT_FALSE(store.recorded());
    EXPECT_FALSE(store.hasVerdict("whisper-vulkan"));
    EXPECT_EQ(chosenModule(store, modules(), {vulkanDevice()}), "whisper-vulkan");
    ASSERT_TRUE(store.recorded());
    EXPECT_TRUE(store.recorded()->verdicts().empty());
    put("{not json");
    EXPECT_FALSE(store.recorded());
}

// A crash keeps the Vulkan module out until retryAfter has passed since the verdict time. After
// that the verdict is removed with an info line and the module is chosen again.
TEST_F(AcceleratorSelectionStoreTest, AFailureKeepsItsModuleOutForAWeek) {
    const auto store = storeOf();
    EXPECT_EQ(chosenModule(store, modules(), {vulkanDevice()}), "whisper-vulkan");
    store.markFailed("whisper-vulkan", modules(), Outcome::crashed);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "accelerators: module failed here (crashed): whisper-vulkan"});
    const auto verdicts = store.recorded()->verdicts();
    ASSERT_EQ(verdicts.size(), 1U);
    // Revision and build come from the listed module. Device "pci:1" and driver "1.0" come from
    // the choice that the select above recorded, and the app version comes from the store.
    EXPECT_EQ(
        verdicts[0],
        AcceleratorVerdict("whisper-vulkan", "r1", AcceleratorSelectionStore::build(vulkanModule()),
                           "pci:1", "1.0", "1.0", Outcome::crashed, AcceleratorTime::of(*clock)));

    log.clear();
    const auto start = *clock;
    *clock = start + hours(6 * 24 + 23);
    EXPECT_EQ(chosenModule(store, modules(), {vulkanDevice()}), "whisper-cpu");
    EXPECT_EQ(store.recorded()->failed(), std::vector<std::string>{"whisper-vulkan"});
    EXPECT_TRUE(log.lines().empty());

    *clock = start + hours(7 * 24);
    EXPECT_EQ(chosenModule(store, modules(), {vulkanDevice()}), "whisper-vulkan");
    EXPECT_TRUE(store.recorded()->verdicts().empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"accelerators: whisper-vulkan is tried again: "
                                                    "a week has passed since it crashed"});
}

// Moving the clock 30 days back makes the verdict's age negative. That does not count as the week
// passing, so the module stays out and its verdict stays.
TEST_F(AcceleratorSelectionStoreTest, AFailureDatedInTheFutureIsKept) {
    const auto store = storeOf();
    store.select(modules(), {vulkanDevice()}, "linux", "x86_64");
    store.markFailed("whisper-vulkan", modules(), Outcome::wordsDiffered);
    *clock -= hours(24 * 30);
    EXPECT_EQ(chosenModule(store, modules(), {vulkanDevice()}), "whisper-cpu");
    EXPECT_TRUE(store.hasVerdict("whisper-vulkan"));
}

// Each case plants a single wordsDiffered verdict and then selects. The rows show the rules:
// changing the build digest, changing the revision or removing the module drops the verdict; so
// does a different or absent driver on device "pci:1", or the device vanishing when the verdict
// holds a driver. A vanished device is harmless when the verdict recorded no driver. App versions
// are compared only when both the store and the verdict have one.
TEST_F(AcceleratorSelectionStoreTest, AVerdictIsDroppedWhenItsModuleDriverOrAppChanged) {
    const struct {
        const char* name;
        std::vector<AcceleratorModule> modules;
        std::vector<ComputeDevice> devices;
        std::optional<std::string> verdictDriver;
        std::optional<std::string> verdictApp;
        std::optional<std::string> storeApp;
        bool kept;
    } cases[] = {
        {"nothing changed",
         {vulkanModule(), cpuModule()},
         {vulkanDevice()},
         "1.0",
         "1.0",
         "1.0",
         true},
        {"changed build",
         {vulkanModule("r1", std::string(64, 'c')), cpuModule()},
         {vulkanDevice()},
         "1.0",
         "1.0",
         "1.0",
         false},
        {"changed revision",
         {vulkanModule("r2"), cpuModule()},
         {vulkanDevice()},
         "1.0",
         "1.0",
         "1.0",
         false},
        {"module gone", {cpuModule()}, {vulkanDevice()}, "1.0", "1.0", "1.0", false},
        {"changed driver",
         {vulkanModule(), cpuModule()},
         {vulkanDevice("1.1")},
         "1.0",
         "1.0",
         "1.0",
         false},
        {"device lost its driver",
         {vulkanModule(), cpuModule()},
         {vulkanDevice(std::nullopt)},
         "1.0",
         "1.0",
         "1.0",
         false},
        {"vanished device with driver",
         {vulkanModule(), cpuModule()},
         {},
         "1.0",
         "1.0",
         "1.0",
         false},
        {"vanished device without driver",
         {vulkanModule(), cpuModule()},
         {},
         std::nullopt,
         "1.0",
         "1.0",
         true},
        {"other app", {vulkanModule(), cpuModule()}, {vulkanDevice()}, "1.0", "1.0", "2.0", false},
        {"verdict without app",
         {vulkanModule(), cpuModule()},
         {vulkanDevice()},
         "1.0",
         std::nullopt,
         "2.0",
         true},
        {"store without app",
         {vulkanModule(), cpuModule()},
         {vulkanDevice()},
         "1.0",
         "1.0",
         std::nullopt,
         true},
    };
    // Every case replaces the whole record and clears the log, so no case sees another's verdict
    // or lines.
    for (const auto& each : cases) {
        const AcceleratorVerdict verdict("whisper-vulkan", "r1",
                                         AcceleratorSelectionStore::build(vulkanModule()), "pci:1",
                                         each.verdictDriver, each.verdictApp,
                                         Outcome::wordsDiffered, AcceleratorTime::of(*clock));
        put(AcceleratorSelectionRecord({}, {verdict}).encoded());
        log.clear();
        const auto store = storeOf(each.storeApp);
        store.select(each.modules, each.devices, "linux", "x86_64");
        EXPECT_EQ(store.hasVerdict("whisper-vulkan"), each.kept) << each.name;
        const auto expectedLines = each.kept ? std::vector<std::string>{}
                                             : std::vector<std::string>{
                                                   "accelerators: whisper-vulkan is checked again: "
                                                   "its module, driver or app changed"};
        EXPECT_EQ(log.lines(), expectedLines) << each.name;
    }
}

// markChecked leaves alone a module that already has a verdict: it returns false, the file stays
// byte-identical, and an info line explains why.
TEST_F(AcceleratorSelectionStoreTest, TheWordCheckNeverOverridesAVerdict) {
    const auto store = storeOf();
    store.select(modules(), {vulkanDevice()}, "linux", "x86_64");
    store.markFailed("whisper-vulkan", modules(), Outcome::crashed);
    const auto before = fileBytes();
    log.clear();
    EXPECT_FALSE(store.markChecked("whisper-vulkan", modules(), true));
    EXPECT_EQ(fileBytes(), before);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"accelerators: whisper-vulkan has a verdict "
                                                    "from its own run: the word check's is not "
                                                    "kept"});

    log.clear();
    // An id absent from the module list and from the choices still gets a verdict, with empty
    // revision and build and no device or driver. matched false becomes wordsDiffered and logs a
    // warning.
    EXPECT_TRUE(store.markChecked("other", modules(), false));
    EXPECT_EQ(log.messages(KavriLog::Level::warning),
              std::vector<std::string>{
                  "other gave other words than the CPU: its engine runs on the CPU"});
    const auto verdicts = store.recorded()->verdicts();
    ASSERT_EQ(verdicts.size(), 2U);
    EXPECT_EQ(verdicts[0], AcceleratorVerdict("other", "", "", std::nullopt, std::nullopt, "1.0",
                                              Outcome::wordsDiffered, AcceleratorTime::of(*clock)));
    // Marking verdicts never adds or removes choices; the one choice from the earlier select
    // remains.
    EXPECT_EQ(store.recorded()->choices().size(), 1U);
    // A second store on the same folder records at once, since nothing is kept in memory between
    // calls. checked() lists only the module whose word check matched.
    EXPECT_TRUE(storeOf().markChecked("third", modules(), true));
    EXPECT_EQ(store.recorded()->checked(), std::vector<std::string>{"third"});
}

// The second markFailed replaces the first verdict's outcome and time rather than adding one. No
// select ran, so the record has verdicts but no choices.
TEST_F(AcceleratorSelectionStoreTest, MarkingAFailureTwiceKeepsTheLaterVerdict) {
    const auto store = storeOf();
    store.markFailed("whisper-vulkan", modules(), Outcome::crashed);
    *clock += hours(1);
    store.markFailed("whisper-vulkan", modules(), Outcome::wordsDiffered);
    const auto verdicts = store.recorded()->verdicts();
    ASSERT_EQ(verdicts.size(), 1U);
    EXPECT_EQ(verdicts[0].outcome(), Outcome::wordsDiffered);
    EXPECT_EQ(verdicts[0].at(), AcceleratorTime::of(*clock));
    EXPECT_TRUE(store.recorded()->choices().empty());
}

// A child process holds the lock file. select polls for lockWait, then writes anyway and logs one
// warning. The lower bound sits 100 ms under 5 s, and the upper bound only catches a hang.
TEST_F(AcceleratorSelectionStoreTest, WritesWithoutTheLockAfterFiveSecondsHeldElsewhere) {
    fs::create_directories(state);
    testing::LockHoldingChild holder(state / "accelerator-selection.lock", true);

    const auto started = std::chrono::steady_clock::now();
    const auto store = storeOf();
    EXPECT_EQ(chosenModule(store, modules(), {vulkanDevice()}), "whisper-vulkan");
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_TRUE(store.recorded());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"accelerators: the selection record stayed "
                                                    "locked for 5 s; written without its lock"});
    holder.release();

    // Free again, and given back by the earlier step: taken at once, nothing logged.
    log.clear();
    store.markFailed("whisper-vulkan", modules(), Outcome::crashed);
    EXPECT_EQ(log.count("accelerators: the selection record"), 0U);
}

// A folder where the lock file should be means the lock cannot be taken. The verdict is still
// written, and the log holds exactly two lines, the first of them the lock message.
TEST_F(AcceleratorSelectionStoreTest, ALockProblemNeverStopsAStep) {
    fs::create_directories(state / "accelerator-selection.lock");
    const auto store = storeOf();
    store.markFailed("whisper-vulkan", modules(), Outcome::crashed);
    EXPECT_TRUE(store.hasVerdict("whisper-vulkan"));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2U);
    // rfind with position 0 matches only at the start, so this checks that the line begins with
    // the prefix.
    EXPECT_EQ(lines[0].rfind("accelerators: the selection record's lock could not be taken: ", 0),
              0U)
        << lines[0];
}

// gpuPolicy answers none for a CPU choice and for a choice without a device. For a real choice it
// reads free memory from the probe and writes through to the record on each call.
TEST_F(AcceleratorSelectionStoreTest, GpuPolicyReadsAndWritesTheRecordWhenAsked) {
    const auto store = storeOf();
    const auto probe =
        std::make_shared<testing::ListedProbe>(std::vector{vulkanDevice("1.0", 777)});
    const auto list = modules();
    int moduleCalls = 0;
    const AcceleratorSelectionStore::Modules current = [&] {
        ++moduleCalls;
        return list;
    };
    EXPECT_FALSE(store.gpuPolicy(
        AcceleratorChoice("whisper.cpp", "whisper-cpu", ComputeBackend::cpu, vulkanDevice()), probe,
        current, std::nullopt));
    EXPECT_FALSE(store.gpuPolicy(
        AcceleratorChoice("whisper.cpp", "whisper-vulkan", ComputeBackend::vulkan, std::nullopt),
        probe, current, std::nullopt));

    const auto choices = store.select(list, {vulkanDevice()}, "linux", "x86_64");
    const auto policy = store.gpuPolicy(choices.at("whisper.cpp"), probe, current, std::nullopt);
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->module(), "whisper-vulkan");
    // The probe reports 777 free bytes for "pci:1": a request of 777 is accepted and 778 is not.
    EXPECT_TRUE(policy->usesGpu(777));
    EXPECT_FALSE(policy->usesGpu(778));
    EXPECT_TRUE(policy->needsWordCheck());
    // The Modules callback has not run yet. Each recording call runs it once, which gives 1 after
    // the word check and 2 after the failure.
    EXPECT_EQ(moduleCalls, 0);
    policy->recordWordCheck(true);
    EXPECT_EQ(moduleCalls, 1);
    EXPECT_FALSE(policy->needsWordCheck());
    EXPECT_EQ(store.recorded()->checked(), std::vector<std::string>{"whisper-vulkan"});

    policy->recordGpuFailure();
    EXPECT_EQ(moduleCalls, 2);
    // After the failure is recorded, the policy refuses even a 1-byte request.
    EXPECT_FALSE(policy->usesGpu(1));
    EXPECT_EQ(store.recorded()->failed(), std::vector<std::string>{"whisper-vulkan"});

    // A new store whose probe lists no device, reading a record that already holds a verdict for
    // the module, gives a policy that asks for no word check.
    const auto elsewhere = std::make_shared<testing::ListedProbe>(std::vector<ComputeDevice>{});
    const auto lost =
        storeOf().gpuPolicy(choices.at("whisper.cpp"), elsewhere, current, std::nullopt);
    EXPECT_FALSE(lost->needsWordCheck());
}

// The state path lies under a regular file, so the folder cannot be prepared. markFailed throws,
// but the policy's recording calls do not.
TEST_F(AcceleratorSelectionStoreTest, GpuPolicySwallowsWriteErrors) {
    std::ofstream(folder.path() / "file") << "x";
    const AcceleratorSelectionStore store(folder.path() / "file" / "state", std::nullopt);
    EXPECT_THROW(store.markFailed("m", {}, Outcome::crashed), std::exception);
    const auto policy = store.gpuPolicy(
        AcceleratorChoice("whisper.cpp", "m", ComputeBackend::vulkan, vulkanDevice()),
        std::make_shared<testing::ListedProbe>(std::vector<ComputeDevice>{}),
        [] { return std::vector<AcceleratorModule>{}; }, std::nullopt);
    ASSERT_TRUE(policy);
    EXPECT_NO_THROW(policy->recordGpuFailure());
    EXPECT_NO_THROW(policy->recordWordCheck(false));
}

// The build digest depends on each file's path and SHA-256 only: reversing the list and changing a
// size leave it unchanged, while renaming a path or changing a file's digest alters it.
TEST_F(AcceleratorSelectionStoreTest, BuildDigestIgnoresFileOrderAndSizes) {
    const auto module = vulkanModule();
    EXPECT_EQ(AcceleratorSelectionStore::build(module),
              "d4e6378891ff1928a0dc3d74c5760628d8308dd9505536a7e284bd65c7b7b88e");
    auto files = module.files();
    std::reverse(files.begin(), files.end());
    // After the reverse, files[0] is "bin/a"; only its size changes, to 12345.
    files[0] = AcceleratorModuleFile(files[0].path(), files[0].sha256(), 12345);
    const auto reordered = [&](std::vector<AcceleratorModuleFile> list) {
        return AcceleratorModule(module.id(), module.engine(), module.engineRevision(),
                                 module.backend(), module.operatingSystem(), module.architecture(),
                                 std::nullopt, std::nullopt, std::move(list), "MIT", std::nullopt);
    };
    EXPECT_EQ(AcceleratorSelectionStore::build(reordered(files)),
              AcceleratorSelectionStore::build(module));
    auto renamed = files;
    renamed[1] = AcceleratorModuleFile("bin/c", digestA, 3);
    EXPECT_NE(AcceleratorSelectionStore::build(reordered(renamed)),
              AcceleratorSelectionStore::build(module));
    EXPECT_NE(AcceleratorSelectionStore::build(vulkanModule("r1", digestA)),
              AcceleratorSelectionStore::build(module));
}

}  // namespace
}  // namespace kavri::AcceleratorSelectionStoreTest
