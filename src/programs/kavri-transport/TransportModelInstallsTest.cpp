// The model installs against a loopback stand-in of the model hub serving generated files, with
// test catalogs: in process through TransportModelInstalls, and the built kavri-transport killed
// in the middle of an install.

#include "programs/kavri-transport/TransportModelInstalls.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>

#include "backend/host/POSIXHostPrimitives.hpp"
#include "backend/jobs/ComputerJobsHeld.hpp"
#include "backend/jobs/PrivateBetaInferenceJobQueue.hpp"
#include "backend/models/InstalledModelPackage.hpp"
#include "channels/desktop/DesktopChannelChecks.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "inference/engines/DesktopTranscriptionEngines.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/json/Json.hpp"
#include "platform/system/Mutex.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/testing/ChildProgram.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "programs/kavri-inference/InferenceTestCatalog.hpp"
#include "programs/kavri-transport/ModelHubFetcher.hpp"
#include "programs/kavri-transport/testing/ModelHubStandIn.hpp"

namespace kavri::transportmodelinstallstest {
namespace {

namespace fs = std::filesystem;
using testing::ModelHubStandIn;
using Entry = ModelCatalog::Entry;

constexpr auto patience = std::chrono::seconds(30);
const ModelCatalog::Source hubSource =
    ModelCatalog::Source::huggingFace("test/models", std::string(40, 'a'));

// size bytes that differ with the seed.
std::string generated(std::uint32_t seed, std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761U + 1;
    for (auto& byte : bytes) {
        state = state * 1664525U + 1013904223U;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// An engine host whose programs are all present and never run: availability rests on the
// packages.
struct PresentPrograms final : RuntimeLocating {
    fs::path executable(const std::string&, const std::string&) const override {
        return "/bin/true";
    }
};
struct UnusedRunner final : RuntimeProcessRunning {
    RuntimeProcessOutcome run(const fs::path&, const std::vector<std::string>&, const fs::path&,
                              const std::shared_ptr<TranscriptionCancellation>&, double,
                              const LineAction&, const LineAction&) override {
        throw std::logic_error("no program runs here");
    }
};

// The free space the installer is told.
class FreeSpace final : public POSIXHostPrimitives {
  public:
    std::optional<std::int64_t> availableBytes(const fs::path&) override { return bytes; }
    std::atomic<std::int64_t> bytes{std::int64_t{1} << 40};
};

// Every event told, awaited by what it says.
class Events {
  public:
    void add(const std::string& event) {
        {
            MutexLock hold(lock_);
            told_.push_back(event);
        }
        changed_.notify_all();
    }
    // The first event of backend in phase, from the event numbered from on; null when none
    // comes in time.
    Json await(const std::string& backend, const std::string& phase, std::int64_t leastReceived = 0,
               std::size_t from = 0) {
        MutexLock hold(lock_);
        Json found;
        changed_.wait_for(lock_, patience, [&] {
            for (std::size_t index = from; index < told_.size(); ++index) {
                const auto event = Json::parse(told_[index]);
                if (event["backend"] == backend && event["phase"] == phase &&
                    event["received"].get<std::int64_t>() >= leastReceived) {
                    found = event;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::vector<std::string> told() {
        MutexLock hold(lock_);
        return told_;
    }

  private:
    Mutex lock_;
    std::condition_variable_any changed_;
    std::vector<std::string> told_;
};

std::optional<bool> flagOf(
    const std::function<void(const TransportModelInstalls::FlagReply&)>& call) {
    std::optional<bool> answer;
    call([&](std::optional<bool> flag) { answer = flag; });
    return answer;
}

class TransportModelInstallsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

    TransportModelInstallsTest() : layout(scratch.path()) {}

    // A package of the files (name and bytes), served by the hub.
    Entry package(const std::string& backendID,
                  const std::vector<std::pair<std::string, std::string>>& files) {
        Entry entry{.backendID = backendID,
                    .license = "MIT",
                    .attribution = "Made by the tests.",
                    .source = hubSource};
        for (const auto& [name, bytes] : files) {
            const std::string remote = backendID.substr(6) + "/" + name;
            entry.files.push_back({.name = name,
                                   .sha256 = Sha256::hexDigest(bytes),
                                   .byteCount = std::ssize(bytes),
                                   .remotePath = remote});
            hub.serve(ModelHubStandIn::pathOf(hubSource, remote), bytes);
        }
        return entry;
    }

    std::unique_ptr<TransportModelInstalls> installs(std::vector<Entry> catalog) {
        return std::make_unique<TransportModelInstalls>(TransportModelInstalls::Parts{
            layout, std::move(catalog),
            std::make_shared<ModelHubFetcher>(ModelHubFetcher::Base{hub.base(), true}),
            [this](const std::string& event) {
                EXPECT_TRUE(DesktopChannelChecks::isModelInstallEvent(event)) << event;
                events.add(event);
            },
            freeSpace});
    }

    static bool install(TransportModelInstalls& installs, const std::string& backendID) {
        return flagOf([&](const auto& reply) { installs.installModel(backendID, reply); }) == true;
    }

    TranscriptionEngineAvailability stateOf(const Entry& entry) const {
        // As a later program finds it.
        InstalledModelPackage::forgetFingerprints();
        return InstalledModelPackage(layout.models, entry).state();
    }
    fs::path pendingOf(const Entry& entry) const {
        return InstalledModelPackage(layout.models / "pending", entry).directory();
    }
    std::string followed(TransportModelInstalls& installs) {
        std::optional<std::string> text;
        installs.followModelInstall([&](std::optional<std::string> answer) { text = answer; });
        return text.value_or("none");
    }

    testing::ScratchFolder scratch;
    CompanionApplicationSupportLayout layout;
    ModelHubStandIn hub;
    std::shared_ptr<FreeSpace> freeSpace = std::make_shared<FreeSpace>();
    Events events;
};

TEST_F(TransportModelInstallsTest, InstallsAWholePackageThatTheChecksThenFindInstalled) {
    const auto entry = package("local:test/two-files", {{"weights.bin", generated(1, 3'000'000)},
                                                        {"tokens.txt", generated(2, 1000)}});
    auto models = installs({entry});
    EXPECT_EQ(followed(*models), "");
    ASSERT_TRUE(install(*models, entry.backendID));

    const auto installed = events.await(entry.backendID, "installed");
    ASSERT_FALSE(installed.is_null()) << ::testing::PrintToString(events.told());
    EXPECT_EQ(installed["received"], entry.byteCount());
    EXPECT_EQ(installed["total"], entry.byteCount());
    EXPECT_EQ(Json::parse(events.told().front())["phase"], "waiting");
    EXPECT_FALSE(events.await(entry.backendID, "downloading").is_null());
    EXPECT_EQ(Json::parse(followed(*models)), installed);
    EXPECT_EQ(stateOf(entry), TranscriptionEngineAvailability::installed);
    EXPECT_FALSE(fs::exists(pendingOf(entry)));
    // The checks pass without reading the files again: the install kept its pass.
    EXPECT_TRUE(fs::exists(InstalledModelPackage(layout.models, entry).directory() /
                           InstalledModelPackage::stampName));

    // Asked again, an installed package is found so without a download.
    const auto fetched = hub.seen().size();
    const auto told = events.told().size();
    ASSERT_TRUE(install(*models, entry.backendID));
    EXPECT_FALSE(events.await(entry.backendID, "installed", 0, told).is_null());
    EXPECT_EQ(hub.seen().size(), fetched);
}

TEST(ModelHubFetcherTest, AsksTheHubForARepositoryFileAtItsRevisionAndNothingWithoutAHub) {
    const auto source = ModelCatalog::Source::huggingFace(
        std::string(ModelCatalog::modelRepository), std::string(ModelCatalog::modelRevision));
    EXPECT_EQ(ModelHubFetcher().address(source, "speakers/a model/x.onnx"),
              "https://huggingface.co/qernod91/kavri/resolve/" +
                  std::string(ModelCatalog::modelRevision) + "/speakers/a%20model/x.onnx");
    // A test build without the stand-in's address.
    const std::atomic<bool> cancelled = false;
    EXPECT_EQ(ModelHubFetcher({"", true})
                  .fetch(
                      source, "x.onnx", 0, [](std::string_view) { return true; }, cancelled),
              ModelFileFetching::Outcome::refused);
}

TEST_F(TransportModelInstallsTest, RefusesWhatItCannotInstall) {
    auto unsourced = package("local:test/unsourced", {{"a.bin", "a"}});
    unsourced.files[0].remotePath.reset();
    auto models = installs({unsourced});
    EXPECT_FALSE(install(*models, "local:test/unknown"));
    EXPECT_FALSE(install(*models, unsourced.backendID));
    EXPECT_EQ(flagOf([&](const auto& reply) { models->cancelModelInstall("local:x", reply); }),
              false);
    EXPECT_EQ(flagOf([&](const auto& reply) { models->removeModel("local:x", reply); }), false);
    EXPECT_TRUE(events.told().empty());
}

TEST_F(TransportModelInstallsTest, ResumesADroppedConnectionWithARange) {
    const auto bytes = generated(3, 2'000'000);
    const auto entry = package("local:test/dropped", {{"model.bin", bytes}});
    const auto path = ModelHubStandIn::pathOf(hubSource, entry.files[0].remotePath.value());
    hub.dropOnceAfter(path, 700'000);
    auto models = installs({entry});
    ASSERT_TRUE(install(*models, entry.backendID));

    ASSERT_FALSE(events.await(entry.backendID, "installed").is_null())
        << ::testing::PrintToString(events.told());
    const auto seen = hub.seen();
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].range, "");
    EXPECT_EQ(seen[1].range, "bytes=700000-");
    EXPECT_EQ(stateOf(entry), TranscriptionEngineAvailability::installed);
}

TEST_F(TransportModelInstallsTest, RefusesAFileWhoseDigestDiffers) {
    const auto entry = package("local:test/corrupt", {{"good.bin", generated(4, 1000)},
                                                      {"bad.bin", generated(5, 500'000)}});
    auto corrupt = generated(5, 500'000);
    corrupt[250'000] ^= 1;
    hub.serve(ModelHubStandIn::pathOf(hubSource, entry.files[1].remotePath.value()), corrupt);
    auto models = installs({entry});
    ASSERT_TRUE(install(*models, entry.backendID));

    ASSERT_FALSE(events.await(entry.backendID, "failed").is_null());
    EXPECT_EQ(stateOf(entry), TranscriptionEngineAvailability::notInstalled);
    EXPECT_FALSE(fs::exists(InstalledModelPackage(layout.models, entry).directory()));
    EXPECT_FALSE(fs::exists(pendingOf(entry) / "bad.bin"));
    EXPECT_FALSE(fs::exists(pendingOf(entry) / "bad.bin.partial"));
}

TEST_F(TransportModelInstallsTest, RefusesBeforeAnyByteWhenTheFolderHasNoRoom) {
    const auto entry = package("local:test/large", {{"model.bin", generated(6, 100'000)}});
    freeSpace->bytes = ModelPackageInstaller::spaceMargin + 99'999;
    auto models = installs({entry});
    ASSERT_TRUE(install(*models, entry.backendID));

    const auto refused = events.await(entry.backendID, "no_room");
    ASSERT_FALSE(refused.is_null());
    EXPECT_EQ(refused["received"], 0);
    EXPECT_TRUE(hub.seen().empty());
    EXPECT_FALSE(fs::exists(pendingOf(entry)));

    // Room for what is missing and the margin is enough.
    freeSpace->bytes = ModelPackageInstaller::spaceMargin + 100'000;
    ASSERT_TRUE(install(*models, entry.backendID));
    EXPECT_FALSE(events.await(entry.backendID, "installed").is_null());
}

TEST_F(TransportModelInstallsTest, CancelsMidFileAndInstallsOneAtATimeInOrder) {
    hub.pace(64 * 1024, std::chrono::milliseconds(20));
    const auto slow = package("local:test/slow", {{"model.bin", generated(7, 8'000'000)}});
    const auto next = package("local:test/next", {{"model.bin", generated(8, 1000)}});
    const auto last = package("local:test/last", {{"model.bin", generated(9, 1000)}});
    auto models = installs({slow, next, last});
    ASSERT_TRUE(install(*models, slow.backendID));
    ASSERT_TRUE(install(*models, next.backendID));
    ASSERT_TRUE(install(*models, last.backendID));
    ASSERT_FALSE(events.await(slow.backendID, "downloading", 1).is_null());

    // A waiting install leaves the queue; the running one stops within a second.
    EXPECT_EQ(flagOf([&](const auto& reply) { models->cancelModelInstall(last.backendID, reply); }),
              true);
    EXPECT_FALSE(events.await(last.backendID, "cancelled").is_null());
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(flagOf([&](const auto& reply) { models->cancelModelInstall(slow.backendID, reply); }),
              true);
    const auto cancelled = events.await(slow.backendID, "cancelled");
    ASSERT_FALSE(cancelled.is_null());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    EXPECT_LT(cancelled["received"].get<std::int64_t>(), slow.byteCount());
    EXPECT_FALSE(fs::exists(pendingOf(slow)));
    EXPECT_EQ(stateOf(slow), TranscriptionEngineAvailability::notInstalled);

    ASSERT_FALSE(events.await(next.backendID, "installed").is_null());
    EXPECT_EQ(flagOf([&](const auto& reply) { models->cancelModelInstall(next.backendID, reply); }),
              false);
    // Nothing of the next package was told before the slow one ended.
    std::vector<std::string> order;
    for (const auto& text : events.told()) {
        const auto event = Json::parse(text);
        if (event["phase"] != "waiting") order.push_back(event["backend"]);
    }
    const auto firstNext = std::find(order.begin(), order.end(), next.backendID);
    EXPECT_TRUE(std::find(firstNext, order.end(), slow.backendID) == order.end())
        << ::testing::PrintToString(events.told());
    EXPECT_EQ(stateOf(last), TranscriptionEngineAvailability::notInstalled);
}

TEST_F(TransportModelInstallsTest, RemovesAPackageButNotWhileAJobRuns) {
    const auto entry = package("local:test/removed", {{"model.bin", generated(10, 1000)}});
    auto models = installs({entry});
    ASSERT_TRUE(install(*models, entry.backendID));
    ASSERT_FALSE(events.await(entry.backendID, "installed").is_null());

    const auto remove = [&] {
        return flagOf([&](const auto& reply) { models->removeModel(entry.backendID, reply); });
    };
    {
        const auto job =
            ComputerJobsHeld::forJobLine(PrivateBetaInferenceJobQueue::sharedJobLine(layout.state))
                .hold();
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(remove(), false);
        EXPECT_EQ(stateOf(entry), TranscriptionEngineAvailability::installed);
    }
    EXPECT_EQ(remove(), true);
    EXPECT_EQ(stateOf(entry), TranscriptionEngineAvailability::notInstalled);
    EXPECT_FALSE(fs::exists(InstalledModelPackage(layout.models, entry).directory()));
}

// The speaker backend with a speaker limit needs its own package and its fallback's.
TEST_F(TransportModelInstallsTest, FetchesWhatTheActiveBackendsNeedAndLack) {
    std::vector<Entry> catalog;
    std::uint32_t seed = 20;
    for (const std::string_view backendID :
         {ModelCatalog::nemotronSpeakersBackendID, ModelCatalog::speakersBackendID}) {
        auto entry = *ModelCatalog::entry(backendID);
        for (auto& file : entry.files) {
            const auto bytes = generated(++seed, 2000);
            file.sha256 = Sha256::hexDigest(bytes);
            file.byteCount = std::ssize(bytes);
            hub.serve(ModelHubStandIn::pathOf(*file.source, *file.remotePath), bytes);
        }
        catalog.push_back(std::move(entry));
    }
    auto models = installs(catalog);
    models->fetchMissingModels({{"speakers", std::string(ModelCatalog::nemotronSpeakersBackendID)},
                                {"transcription", "openrouter:openai/whisper-large-v3"}});
    for (const auto& entry : catalog) {
        ASSERT_FALSE(events.await(entry.backendID, "installed").is_null()) << entry.backendID;
        EXPECT_EQ(stateOf(entry), TranscriptionEngineAvailability::installed);
    }

    // Nothing is missing any more: nothing is queued or fetched.
    const auto told = events.told().size();
    const auto fetched = hub.seen().size();
    models->fetchMissingModels(
        {{"speakers", std::string(ModelCatalog::nemotronSpeakersBackendID)}});
    ASSERT_TRUE(install(*models, catalog[0].backendID));
    ASSERT_TRUE(events.await(catalog[0].backendID, "installed", 0, told).is_object());
    EXPECT_EQ(hub.seen().size(), fetched);
    for (std::size_t index = told; index < events.told().size(); ++index) {
        EXPECT_EQ(Json::parse(events.told()[index])["backend"], catalog[0].backendID);
    }
}

// The stage runner of the test build's catalog finds its routed transcription backend (the
// stand-in whisper package and the language identifier) installed once both are.
TEST_F(TransportModelInstallsTest, TheStageRunnerFindsTheInstalledPackages) {
    Json packages = Json::object();
    std::uint32_t seed = 40;
    const auto builtInPath = [](const std::string& name) {
        for (const auto& file : ModelCatalog::entry(ModelCatalog::languageIdentifierID)->files) {
            if (file.name == name) return *file.remotePath;
        }
        return std::string();
    };
    const std::map<std::string, std::vector<std::string>> files = {
        {std::string(InferenceTestCatalog::standInBackendID), {"ggml-random.bin"}},
        {std::string(ModelCatalog::languageIdentifierID),
         {"small-encoder.int8.onnx", "small-decoder.int8.onnx"}}};
    for (const auto& [backendID, names] : files) {
        for (const auto& name : names) {
            const auto bytes = generated(++seed, 5000);
            packages[backendID].push_back(
                {{"name", name}, {"sha256", Sha256::hexDigest(bytes)}, {"byteCount", 5000}});
            const auto remote =
                backendID == InferenceTestCatalog::standInBackendID
                    ? ModelHubStandIn::pathOf(ModelCatalog::Source::huggingFace(
                                                  "test/whisper-random", std::string(40, '0')),
                                              "test/" + name)
                    : ModelHubStandIn::pathOf(*ModelCatalog::entry(backendID)->source,
                                              builtInPath(name));
            hub.serve(remote, bytes);
        }
    }
    std::ofstream(scratch.path() / "catalog.json") << Json{{"packages", packages}}.dump();
    const auto catalog = InferenceTestCatalog::read(scratch.path() / "catalog.json");
    const auto availability = [&] {
        return DesktopTranscriptionEngines::stageRunner(
                   layout, nullptr, nullptr,
                   [](std::string_view) {
                       return LocalEngineHost(std::make_shared<PresentPrograms>(),
                                              GpuPolicy::cpuOnly(),
                                              std::make_shared<UnusedRunner>());
                   },
                   catalog)
            .engines()
            .engine(DesktopTranscriptionEngines::defaultBackendID)
            ->availability();
    };
    EXPECT_EQ(availability(), TranscriptionEngineAvailability::notInstalled);

    auto models = installs(catalog.entries);
    for (const auto& [backendID, names] : files) ASSERT_TRUE(install(*models, backendID));
    for (const auto& [backendID, names] : files) {
        ASSERT_FALSE(events.await(backendID, "installed").is_null())
            << ::testing::PrintToString(events.told());
    }
    EXPECT_EQ(availability(), TranscriptionEngineAvailability::installed);
}

// The built program, killed while it installs, leaves no package; the next run resumes the
// partial file and completes.
TEST_F(TransportModelInstallsTest, AKilledProgramLeavesNoPackageAndTheNextInstallCompletes) {
    const testing::ScratchFolder programs;
    const testing::ScratchFolder home;
    const auto built = ownProgramFolder();
    fs::copy_file(built / "kavri-transport", programs.path() / "kavri-transport");
    fs::copy_file(built / "kavri-test-client", programs.path() / "kavri");
    fs::create_directory(home.path() / "runtime");
    fs::permissions(home.path() / "runtime", fs::perms::owner_all);

    const std::string backendID(ModelCatalog::nemotronSpeakersBackendID);
    auto entry = *ModelCatalog::entry(backendID);
    auto& file = entry.files[0];
    const auto bytes = generated(30, 6'000'000);
    file.sha256 = Sha256::hexDigest(bytes);
    file.byteCount = std::ssize(bytes);
    hub.serve(ModelHubStandIn::pathOf(*file.source, *file.remotePath), bytes);
    hub.pace(64 * 1024, std::chrono::milliseconds(10));
    const auto catalog = scratch.path() / "catalog.json";
    std::ofstream(catalog) << Json{{"packages",
                                    {{backendID,
                                      {{{"name", file.name},
                                        {"sha256", file.sha256},
                                        {"byteCount", file.byteCount}}}}}}}
                                  .dump();
    const auto environment = testing::ChildProgram::environmentWith({
        {"XDG_DATA_HOME", (home.path() / "data").string()},
        {"XDG_RUNTIME_DIR", (home.path() / "runtime").string()},
        {"KAVRI_PARENT_PID", std::nullopt},
        {"KAVRI_TEST_MODEL_HUB", hub.base()},
        {"KAVRI_TEST_CATALOG", catalog.string()},
    });
    const auto models = home.path() / "data" / "kavri" / "Runtime" / "Models";
    const InstalledModelPackage placed(models, entry);

    // Starts the program and an app that installs the package; answers the app once the install
    // received at least leastReceived bytes (or ended).
    const auto installUntil = [&](testing::ChildProgram& transport, const std::string& phase,
                                  std::int64_t leastReceived) {
        EXPECT_TRUE(transport.awaitError("serves its endpoint kavri-transport.sock", patience))
            << transport.errors();
        auto app = std::make_unique<testing::ChildProgram>(
            programs.path() / "kavri", std::vector<std::string>{"relay", "kavri-transport"},
            environment);
        EXPECT_EQ(app->outputLine(patience), "\"connected\"");
        app->writeLine(Json{
            {"listen", std::string(DesktopChannel::modelInstallEvents)},
            {"arguments",
             nullptr}}.dump());
        app->writeLine(Json{
            {"tag", "1"},
            {"call", std::string(DesktopChannel::backend)},
            {"method", "installModel"},
            {"arguments",
             backendID}}.dump());
        while (const auto line = app->outputLine(patience)) {
            const auto printed = Json::parse(*line);
            if (printed.contains("tag")) {
                EXPECT_EQ(printed["result"], nullptr) << *line;
                continue;
            }
            const auto event = Json::parse(printed["event"].get<std::string>());
            if (event["phase"] == phase && event["received"] >= leastReceived) return app;
        }
        ADD_FAILURE() << "no " << phase << " event; " << transport.errors();
        return app;
    };

    {
        testing::ChildProgram transport(programs.path() / "kavri-transport", {}, environment);
        const auto app = installUntil(transport, "downloading", 1'000'000);
        ::kill(transport.pid(), SIGKILL);
        EXPECT_EQ(transport.exitStatus(patience), -1);
    }
    EXPECT_EQ(InstalledModelPackage(models, entry).state(),
              TranscriptionEngineAvailability::notInstalled);
    EXPECT_FALSE(fs::exists(placed.directory()));

    hub.pace(1024 * 1024, std::chrono::milliseconds(0));
    testing::ChildProgram transport(programs.path() / "kavri-transport", {}, environment);
    const auto app = installUntil(transport, "installed", file.byteCount);
    InstalledModelPackage::forgetFingerprints();
    EXPECT_EQ(placed.state(), TranscriptionEngineAvailability::installed);
    const auto seen = hub.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().range.starts_with("bytes=")) << seen.back().range;
}

}  // namespace
}  // namespace kavri::transportmodelinstallstest
