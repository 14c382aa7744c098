// The model installs against a loopback stand-in of the model hub serving generated files, with
// test catalogs: in process through TransportModelInstalls, and the built kavri-transport killed
// in the middle of an install.

#include "programs/kavri-transport/TransportModelInstalls.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "backend/host/POSIXHostPrimitives.hpp"
#include "backend/jobs/ComputerJobsHeld.hpp"
#include "backend/jobs/PrivateBetaInferenceJobQueue.hpp"
#include "backend/models/InstalledModelPackage.hpp"
#include "channels/desktop/DesktopChannelChecks.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "inference/engines/DesktopTranscriptionEngines.hpp"
#include "logging/LoggedSizes.hpp"
#include "logging/testing/CapturedLog.hpp"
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

// Every wait in these tests, for an event, a program's output, a job's answer or a child's exit,
// is bounded by this, so a missing event turns into a failed expectation instead of a hung test.
constexpr auto patience = std::chrono::seconds(30);
// Each package built by package() points its files at this one repository and revision, so
// ModelHubStandIn::pathOf(hubSource, remote) is both the path the hub serves and the path the
// installer asks for.
const ModelCatalog::Source hubSource =
    ModelCatalog::Source::huggingFace("test/models", std::string(40, 'a'));

// size bytes that differ with the seed.
std::string generated(std::uint32_t seed, std::size_t size) {
    // The seed is spread into the starting state, then each byte takes the top eight bits of the
    // state after one more multiply-and-add step, so the same seed and size always give the same
    // bytes and the digest package() records matches what the hub serves; distinct seeds keep the
    // suite's files apart.
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761U + 1;
    for (auto& byte : bytes) {
        state = state * 1664525U + 1013904223U;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// bytes with one of them changed.
std::string changed(std::string bytes) {
    // Flips the lowest bit of the middle byte, so the length stays the same while the SHA-256 no
    // longer matches the catalog's; the bytes must not be empty.
    bytes[bytes.size() / 2] ^= 1;
    return bytes;
}

// An engine host whose programs are all present and never run: availability rests on the
// packages.
struct PresentPrograms final : RuntimeLocating {
    // Every program resolves to an executable that exists, so an engine's availability turns only
    // on whether its model packages are installed.
    fs::path executable(const std::string&, const std::string&) const override {
        return "/bin/true";
    }
};
// Working out availability must not run anything; should it try, the throw below fails the test at
// once.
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
    // Answers the same count whatever folder is asked about; the test thread changes it between
    // installs while the installer's thread reads it, hence the atomic.
    std::optional<std::int64_t> availableBytes(const fs::path&) override { return bytes; }
    // Starts at 2^40 bytes, room enough that the installer's room check passes until a test lowers
    // it.
    std::atomic<std::int64_t> bytes{std::int64_t{1} << 40};
};

// Every event told, awaited by what it says.
class Events {
  public:
    // Appends under the lock, then wakes every waiter after the lock is released, so each await
    // rescans the full list.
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
        // The wait re-parses every event from index from on each wake-up, so it returns the
        // earliest match, not the newest; leastReceived skips early progress, e.g. await(id,
        // "downloading", 700'001) ignores events until a resumed file has passed its kept 700,000
        // bytes. After patience the predicate is false and found stays null.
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
    // The first event of backend, from the event numbered from on, that ends an install; null
    // when none comes in time.
    Json awaitEnd(const std::string& backend, std::size_t from) {
        // Any phase other than "waiting" or "downloading" ends an install here: "installed",
        // "failed", "cancelled" and "no_room" all match.
        MutexLock hold(lock_);
        Json found;
        changed_.wait_for(lock_, patience, [&] {
            for (std::size_t index = from; index < told_.size(); ++index) {
                const auto event = Json::parse(told_[index]);
                if (event["backend"] == backend && event["phase"] != "waiting" &&
                    event["phase"] != "downloading") {
                    found = event;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Returns a copy, so callers can go through it while the installer's thread keeps adding
    // events.
    std::vector<std::string> told() {
        MutexLock hold(lock_);
        return told_;
    }

  private:
    Mutex lock_;
    std::condition_variable_any changed_;
    std::vector<std::string> told_;
};

// The header promises each reply is called once on the calling thread, so answer is set before
// call returns; it stays empty if the reply is never called or is given no value.
std::optional<bool> flagOf(
    const std::function<void(const TransportModelInstalls::FlagReply&)>& call) {
    std::optional<bool> answer;
    call([&](std::optional<bool> flag) { answer = flag; });
    return answer;
}

class TransportModelInstallsTest : public ::testing::Test {
  protected:
    // libcurl's global setup runs once, before any test's fetcher makes a transfer.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

    // scratch is declared before layout, so the folder exists before the layout is built from its
    // path; swapping the two members would build the layout from an unmade folder.
    TransportModelInstallsTest() : layout(scratch.path()) {}

    // A package of the files (name and bytes), served by the hub.
    Entry package(const std::string& backendID,
                  const std::vector<std::pair<std::string, std::string>>& files) {
        // Remote paths drop the first six characters of the id, the "local:" every test id starts
        // with, so "local:test/two-files" serves "test/two-files/weights.bin". Each file's digest
        // and size come from the very bytes the hub serves, so the two agree until a test spoils
        // one.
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

    // Each call is a fresh installer over the same layout, as a new program would be; hubBase,
    // floor, retryPause and longestWait are read now, so a test sets them before calling. Every
    // event must pass the desktop channel's model-install event check.
    std::unique_ptr<TransportModelInstalls> installs(std::vector<Entry> catalog) {
        return std::make_unique<TransportModelInstalls>(TransportModelInstalls::Parts{
            layout, std::move(catalog),
            std::make_shared<ModelHubFetcher>(
                ModelHubFetcher::Base{hubBase.value_or(hub.base()), true}, floor),
            [this](const std::string& event) {
                EXPECT_TRUE(DesktopChannelChecks::isModelInstallEvent(event)) << event;
                events.add(event);
            },
            freeSpace, retryPause, longestWait});
    }

    // True only when the reply gave true; false also covers a reply with no value.
    static bool install(TransportModelInstalls& installs, const std::string& backendID) {
        return flagOf([&](const auto& reply) { installs.installModel(backendID, reply); }) == true;
    }

    // Fingerprints are forgotten first so the state is worked out afresh, not from results this
    // process already remembers.
    TranscriptionEngineAvailability stateOf(const Entry& entry) const {
        // As a later program finds it.
        InstalledModelPackage::forgetFingerprints();
        return InstalledModelPackage(layout.models, entry).state();
    }
    // A package's pending folder is the folder it would have if installed under models/pending.
    fs::path pendingOf(const Entry& entry) const {
        return InstalledModelPackage(layout.models / "pending", entry).directory();
    }
    // Throws if the entry has no such file or the file has no remote path.
    std::string pathOf(const Entry& entry, std::size_t file = 0) const {
        return ModelHubStandIn::pathOf(hubSource, entry.files.at(file).remotePath.value());
    }
    // The Range headers of the hub's answers for path, in order.
    std::vector<std::string> rangesAsked(const std::string& path) {
        std::vector<std::string> ranges;
        for (const auto& seen : hub.seen()) {
            if (seen.path == path) ranges.push_back(seen.range);
        }
        return ranges;
    }
    // Lays files (name and bytes) into the package's pending folder as earlier installs left them.
    void keep(const Entry& entry, const std::vector<std::pair<std::string, std::string>>& files) {
        fs::create_directories(pendingOf(entry));
        for (const auto& [name, bytes] : files) {
            std::ofstream(pendingOf(entry) / name, std::ios::binary) << bytes;
        }
    }
    // "none" tells a reply that never came, or came without text, apart from the empty text given
    // before any install.
    std::string followed(TransportModelInstalls& installs) {
        std::optional<std::string> text;
        installs.followModelInstall([&](std::optional<std::string> answer) { text = answer; });
        return text.value_or("none");
    }

    testing::ScratchFolder scratch;
    CompanionApplicationSupportLayout layout;
    ModelHubStandIn hub;
    // The hub the fetcher asks (none: the stand-in) and the floor it holds transfers to.
    std::optional<std::string> hubBase;
    ModelHubFetcher::Floor floor;
    // The pause between tries, and the longest, whatever the hub asks.
    std::chrono::milliseconds retryPause{10};
    std::chrono::milliseconds longestWait = ModelPackageInstaller::usualLongestRetryWait;
    // Shared with the installer, so a test can change the free space it reports between installs.
    std::shared_ptr<FreeSpace> freeSpace = std::make_shared<FreeSpace>();
    Events events;
};

// Two files of 3,000,000 and 1,000 bytes: the "installed" event must report 3,001,000 both
// received and in total.
TEST_F(TransportModelInstallsTest, InstallsAWholePackageThatTheChecksThenFindInstalled) {
    const auto entry = package("local:test/two-files", {{"weights.bin", generated(1, 3'000'000)},
                                                        {"tokens.txt", generated(2, 1000)}});
    auto models = installs({entry});
    EXPECT_EQ(followed(*models), "");
    ASSERT_TRUE(install(*models, entry.backendID));

    // Beyond the phase, the first event must be "waiting", a "downloading" one must follow, and
    // following the install afterwards returns exactly the "installed" event.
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
    // Searching from index told ignores the first install's own "installed" event.
    EXPECT_FALSE(events.await(entry.backendID, "installed", 0, told).is_null());
    EXPECT_EQ(hub.seen().size(), fetched);
}

// The address carries the revision and percent-encodes the space in "a model" as %20.
TEST(ModelHubFetcherTest, AsksTheHubForARepositoryFileAtItsRevisionAndNothingWithoutAHub) {
    const auto source = ModelCatalog::Source::huggingFace(
        std::string(ModelCatalog::modelRepository), std::string(ModelCatalog::modelRevision));
    EXPECT_EQ(ModelHubFetcher().address(source, "speakers/a model/x.onnx"),
              "https://huggingface.co/qernod91/kavri/resolve/" +
                  std::string(ModelCatalog::modelRevision) + "/speakers/a%20model/x.onnx");
    // A test build without the stand-in's address.
    const std::atomic<bool> cancelled = false;
    // With an empty hub base the fetch is refused outright, not counted as interrupted, so nothing
    // would be retried.
    EXPECT_EQ(ModelHubFetcher({"", true})
                  .fetch(
                      source, "x.onnx", 0, 1, [](std::string_view) { return true; }, cancelled)
                  .outcome,
              ModelFileFetching::Outcome::refused);
}

// Dropping the only file's remote path leaves a catalog entry the hub cannot serve, which install
// must refuse just as it refuses an id missing from the catalog.
TEST_F(TransportModelInstallsTest, RefusesWhatItCannotInstall) {
    auto unsourced = package("local:test/unsourced", {{"a.bin", "a"}});
    unsourced.files[0].remotePath.reset();
    auto models = installs({unsourced});
    EXPECT_FALSE(install(*models, "local:test/unknown"));
    EXPECT_FALSE(install(*models, unsourced.backendID));
    // Cancelling or removing an id outside the catalog answers false, and none of these four calls
    // tells a single event.
    EXPECT_EQ(flagOf([&](const auto& reply) { models->cancelModelInstall("local:x", reply); }),
              false);
    EXPECT_EQ(flagOf([&](const auto& reply) { models->removeModel("local:x", reply); }), false);
    EXPECT_TRUE(events.told().empty());
}

// The connection drops after 700,000 of 2,000,000 bytes; exactly two requests must reach the hub,
// the second resuming at byte 700,000, so nothing is fetched twice.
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

// A hub that times a request out, asks the client to slow down or has trouble of its own
// interrupts the file: it is asked again from the partial's size, no sooner than the hub's
// "Retry-After", and the file arrives whole with none of its bytes sent twice.
TEST_F(TransportModelInstallsTest, AHubAskingToWaitMidFileIsWaitedForAndNoByteComesTwice) {
    // Each case drops its file at 700,000 bytes and then answers its busy status once: the resumed
    // request meets the status, and a third request asks for the same range and completes.
    struct Case {
        int status;
        std::string retryAfter;
    };
    // The "1" on the 429 is the Retry-After checked at the end of the test; 408 and 503 carry
    // none.
    const std::vector<Case> cases = {{429, "1"}, {408, ""}, {503, ""}};
    std::vector<Entry> catalog;
    for (std::size_t index = 0; index < cases.size(); ++index) {
        // Seeds 80, 81 and 82 give each case its own bytes under its own remote path.
        catalog.push_back(
            package("local:test/busy-" + std::to_string(cases[index].status),
                    {{"model.bin", generated(static_cast<std::uint32_t>(80 + index), 2'000'000)}}));
        hub.dropOnceAfter(pathOf(catalog.back()), 700'000);
        hub.answerOnceWith(pathOf(catalog.back()), cases[index].status, cases[index].retryAfter);
    }
    auto models = installs(catalog);
    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(cases[index].status);
        const auto& entry = catalog[index];
        const auto served = hub.served();
        ASSERT_TRUE(install(*models, entry.backendID));
        ASSERT_FALSE(events.await(entry.backendID, "installed").is_null())
            << ::testing::PrintToString(events.told());
        // Served bytes growing by exactly the file's 2,000,000 shows that the dropped and the busy
        // answers brought no byte twice.
        EXPECT_EQ(hub.served() - served, entry.byteCount());
        EXPECT_EQ(rangesAsked(pathOf(entry)),
                  (std::vector<std::string>{"", "bytes=700000-", "bytes=700000-"}));
        EXPECT_EQ(stateOf(entry), TranscriptionEngineAvailability::installed);
        // Byte-exact: hashed whole, not vouched for by the install's own stamp.
        EXPECT_EQ(InstalledModelPackage::sha256(
                      InstalledModelPackage(layout.models, entry).directory() / "model.bin"),
                  entry.files[0].sha256);
    }
    // catalog[0] is the 429 case with "Retry-After: 1", so its third request must come at least a
    // second after its second.
    std::vector<std::chrono::steady_clock::time_point> asked;
    for (const auto& seen : hub.seen()) {
        if (seen.path == pathOf(catalog[0])) asked.push_back(seen.at);
    }
    ASSERT_EQ(asked.size(), 3U);
    EXPECT_GE(asked[2] - asked[1], std::chrono::seconds(1));
}

// The fetcher tells a hub's busy statuses from its refusals and reads the wait it asks for,
// in seconds or as a date.
TEST_F(TransportModelInstallsTest, TheHubsBusyAnswersCarryTheWaitItAsksFor) {
    using Outcome = ModelFileFetching::Outcome;
    // Formats now plus later as an HTTP date in GMT, e.g. "Mon, 01 Jan 2024 12:00:00 GMT", from
    // gmtime_r and strftime.
    const auto dateIn = [](std::chrono::seconds later) {
        const auto at =
            std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + later);
        std::tm parts{};
        ::gmtime_r(&at, &parts);
        std::array<char, 64> text{};
        std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
        return std::string(text.data());
    };
    struct Case {
        int status;
        std::string retryAfter;
        Outcome outcome;
        std::optional<std::pair<int, int>> waitSeconds;  // none: no busy answer
    };
    // A date an hour ahead may yield 3590 to 3600 seconds, allowing for time passing and the
    // date's whole seconds; a past date or an unreadable value yields a zero wait, and 404 or 403
    // are refusals that carry no wait at all, even with a Retry-After.
    const std::vector<Case> cases = {
        {429, "1", Outcome::interrupted, std::pair{1, 1}},
        {429, "", Outcome::interrupted, std::pair{0, 0}},
        {408, "30", Outcome::interrupted, std::pair{30, 30}},
        {503, dateIn(std::chrono::hours(1)), Outcome::interrupted, std::pair{3590, 3600}},
        {500, dateIn(-std::chrono::hours(1)), Outcome::interrupted, std::pair{0, 0}},
        {502, "soon", Outcome::interrupted, std::pair{0, 0}},
        {404, "", Outcome::refused, std::nullopt},
        {403, "5", Outcome::refused, std::nullopt},
    };
    ModelHubFetcher fetcher({hub.base(), true}, floor);
    const std::atomic<bool> cancelled = false;
    const std::string path = "busy/model.bin";
    // Five bytes are served, matching the 0 and 5 the fetch below passes.
    hub.serve(ModelHubStandIn::pathOf(hubSource, path), "bytes");
    for (const auto& each : cases) {
        SCOPED_TRACE(std::to_string(each.status) + " " + each.retryAfter);
        // One busy answer is queued per case, so each fetch meets exactly its own status.
        hub.answerOnceWith(ModelHubStandIn::pathOf(hubSource, path), each.status, each.retryAfter);
        const auto answer = fetcher.fetch(
            hubSource, path, 0, 5, [](std::string_view) { return true; }, cancelled);
        EXPECT_EQ(answer.outcome, each.outcome);
        // The failure text names the status the same way whether the answer was busy or a refusal.
        EXPECT_EQ(answer.failure, "the model hub answered HTTP " + std::to_string(each.status));
        ASSERT_EQ(answer.busyWait.has_value(), each.waitSeconds.has_value());
        if (!each.waitSeconds) continue;
        EXPECT_GE(answer.busyWait->count(), each.waitSeconds->first);
        EXPECT_LE(answer.busyWait->count(), each.waitSeconds->second);
    }
}

// After a dropped connection the file is asked again after the usual pause; while the hub says
// it cannot serve now the pause doubles, is no shorter than the hub's "Retry-After" and no longer
// than the longest wait, so an install whose hub stays busy ends, keeping what it fetched.
TEST_F(TransportModelInstallsTest, AHubThatStaysBusyIsWaitedForLongerEachTimeAndTheInstallEnds) {
    // Pauses run 50 ms after the drop, then 100 and 200 ms as the plain 503s double them, then the
    // 86400-second Retry-After is cut to the 500 ms longest wait; the fifth request meets the last
    // 503 and the file's tries are spent.
    retryPause = std::chrono::milliseconds(50);
    longestWait = std::chrono::milliseconds(500);
    const auto entry = package("local:test/busy", {{"model.bin", generated(19, 300'000)}});
    hub.dropOnceAfter(pathOf(entry), 100'000);
    hub.answerOnceWith(pathOf(entry), 503);
    hub.answerOnceWith(pathOf(entry), 503);
    hub.answerOnceWith(pathOf(entry), 503, "86400");
    hub.answerOnceWith(pathOf(entry), 503, "86400");
    const testing::CapturedLog log;
    auto models = installs({entry});
    ASSERT_TRUE(install(*models, entry.backendID));
    ASSERT_FALSE(events.await(entry.backendID, "failed").is_null())
        << ::testing::PrintToString(events.told());

    std::vector<std::chrono::steady_clock::time_point> asked;
    for (const auto& seen : hub.seen()) asked.push_back(seen.at);
    // One request per try: the drop, then four 503s.
    ASSERT_EQ(asked.size(), static_cast<std::size_t>(ModelPackageInstaller::triesPerFile));
    using std::chrono::milliseconds;
    const std::vector<milliseconds> leastPauses = {milliseconds(50), milliseconds(100),
                                                   milliseconds(200), longestWait};
    for (std::size_t index = 1; index < asked.size(); ++index) {
        EXPECT_GE(asked[index] - asked[index - 1], leastPauses[index - 1]) << index;
    }
    // Under five seconds shows the day-long Retry-After was never honoured past the longest wait.
    EXPECT_LT(asked.back() - asked[asked.size() - 2], std::chrono::seconds(5));
    // The 100,000 bytes from before the drop stay as the partial file for a later install.
    EXPECT_EQ(fs::file_size(pendingOf(entry) / "model.bin.partial"), 100'000U);
    EXPECT_EQ(log.messages(KavriLog::Level::warning),
              std::vector<std::string>{
                  "local:test/busy: model.bin could not be fetched in 5 tries: the model hub "
                  "answered HTTP 503; what was fetched stays for a later install"});
}

// A failed install leaves the files it checked and the partial file it has; the next install, a
// new program's with the hub mended, hashes a checked file again before it takes it and fetches
// only what is missing.
TEST_F(TransportModelInstallsTest, AFailedInstallKeepsWhatItFetchedForTheNext) {
    // In the first case the second file is missing for good, so only first.bin is kept checked and
    // the next install fetches just the second file's 200,000 bytes. In the second, one byte of
    // first.bin is flipped between installs, so it is hashed again, rejected and fetched whole:
    // 500,000 bytes. In the third, a 404 after a drop at 100,000 bytes ends the install with a
    // partial file, resumed at 100,000 for the remaining 400,000.
    struct Case {
        const char* name;
        std::function<void(const Entry&)> spoil;
        // Done before the next install.
        std::function<void(const Entry&)> meanwhile;
        std::vector<std::string> left;         // the pending folder's files after the failure
        std::int64_t refetched;                // bytes the next install takes from the hub
        std::vector<std::string> firstRanges;  // asked for the first file by the next install
    };
    constexpr std::int64_t firstSize = 300'000;
    constexpr std::int64_t secondSize = 200'000;
    const std::vector<Case> cases = {
        {"second file missing",
         [&](const Entry& entry) { hub.answerWith(pathOf(entry, 1), 404); },
         [](const Entry&) {},
         {"first.bin"},
         secondSize,
         {}},
        {"second file missing, first changed since",
         [&](const Entry& entry) { hub.answerWith(pathOf(entry, 1), 404); },
         [&](const Entry& entry) {
             std::fstream file(pendingOf(entry) / "first.bin",
                               std::ios::in | std::ios::out | std::ios::binary);
             file.seekg(1000);
             const auto old = static_cast<char>(file.get());
             file.seekp(1000);
             file.put(static_cast<char>(old ^ 1));
         },
         {"first.bin"},
         firstSize + secondSize,
         {""}},
        {"first file refused mid-file",
         [&](const Entry& entry) {
             hub.dropOnceAfter(pathOf(entry), 100'000);
             hub.answerOnceWith(pathOf(entry), 404);
         },
         [](const Entry&) {},
         {"first.bin.partial"},
         firstSize + secondSize - 100'000,
         {"bytes=100000-"}},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& each = cases[index];
        SCOPED_TRACE(each.name);
        // Seeds 90+2*index and one more give every file of every case its own bytes.
        const auto seed = static_cast<std::uint32_t>(90 + 2 * index);
        const auto entry = package("local:test/kept-" + std::to_string(index),
                                   {{"first.bin", generated(seed, std::size_t{firstSize})},
                                    {"second.bin", generated(seed + 1, std::size_t{secondSize})}});
        // The installer lives only in this block, so it is destroyed, as at a program's end,
        // before the pending folder is listed.
        each.spoil(entry);
        {
            const testing::CapturedLog log;
            auto models = installs({entry});
            ASSERT_TRUE(install(*models, entry.backendID));
            ASSERT_FALSE(events.await(entry.backendID, "failed").is_null());
            const auto warnings = log.messages(KavriLog::Level::warning);
            ASSERT_EQ(warnings.size(), 1U);
            EXPECT_TRUE(warnings[0].ends_with("; what was fetched stays for a later install"))
                << warnings[0];
        }
        std::vector<std::string> left;
        for (const auto& file : fs::directory_iterator(pendingOf(entry))) {
            left.push_back(file.path().filename());
        }
        EXPECT_EQ(left, each.left);

        each.meanwhile(entry);
        // Makes the second file servable again; in the third case it was never spoiled.
        hub.mend(pathOf(entry, 1));
        const auto served = hub.served();
        const auto asked = hub.seen().size();
        const auto told = events.told().size();
        // A new installer over the same folders stands for the next program.
        auto models = installs({entry});
        ASSERT_TRUE(install(*models, entry.backendID));
        ASSERT_FALSE(events.await(entry.backendID, "installed", 0, told).is_null())
            << ::testing::PrintToString(events.told());
        EXPECT_EQ(hub.served() - served, each.refetched);
        std::vector<std::string> firstRanges;
        const auto seen = hub.seen();
        for (std::size_t at = asked; at < seen.size(); ++at) {
            if (seen[at].path == pathOf(entry)) firstRanges.push_back(seen[at].range);
        }
        EXPECT_EQ(firstRanges, each.firstRanges);
        EXPECT_EQ(stateOf(entry), TranscriptionEngineAvailability::installed);
        // Once installed, the whole pending tree is gone, not only this package's folder.
        EXPECT_FALSE(fs::exists(layout.models / "pending"));
    }
}

// A program that ends while it installs keeps what it fetched (only a person's cancel takes it),
// and the next program goes on from there.
TEST_F(TransportModelInstallsTest, AProgramEndingMidFileKeepsWhatItFetched) {
    // 64 KiB per 20 ms lets the test stop the install partway through an 4,000,000-byte file.
    hub.pace(64 * 1024, std::chrono::milliseconds(20));
    const auto entry = package("local:test/ended", {{"model.bin", generated(11, 4'000'000)}});
    auto models = installs({entry});
    ASSERT_TRUE(install(*models, entry.backendID));
    // received of at least 1 makes sure some bytes are on disk before the installer is destroyed.
    ASSERT_FALSE(events.await(entry.backendID, "downloading", 1).is_null());
    // Destroying the installer ends the install as a program's exit would; the partial file must
    // survive it.
    models.reset();
    const auto partial = pendingOf(entry) / "model.bin.partial";
    ASSERT_TRUE(fs::exists(partial));
    const auto kept = fs::file_size(partial);
    EXPECT_GT(kept, 0U);

    // The next program fetches unpaced and must resume at the partial file's size.
    hub.pace(1024 * 1024, std::chrono::milliseconds(0));
    const auto told = events.told().size();
    models = installs({entry});
    ASSERT_TRUE(install(*models, entry.backendID));
    ASSERT_FALSE(events.await(entry.backendID, "installed", 0, told).is_null());
    EXPECT_EQ(stateOf(entry), TranscriptionEngineAvailability::installed);
    EXPECT_EQ(rangesAsked(pathOf(entry)).back(), "bytes=" + std::to_string(kept) + "-");
}

// A 206 answer is taken only from the partial file's size to the file's end; a hub that answers
// another range again is asked for the whole file.
TEST_F(TransportModelInstallsTest, TakesOnlyTheRangeAskedFor) {
    // shift moves the start of the hub's 206 answer: with a drop at 700,000, a shift of 100,000
    // answers from 800,000 and -100,000 from 600,000. Either is refused and the same range asked
    // again; after a second misplaced answer the whole file is asked for, hence the trailing "".
    struct Case {
        const char* name;
        int misplacedAnswers;
        std::int64_t shift;
        std::vector<std::string> ranges;
    };
    const std::vector<Case> cases = {
        {"starting late once", 1, 100'000, {"", "bytes=700000-", "bytes=700000-"}},
        {"starting early once", 1, -100'000, {"", "bytes=700000-", "bytes=700000-"}},
        {"starting early twice", 2, -100'000, {"", "bytes=700000-", "bytes=700000-", ""}},
    };
    std::vector<Entry> catalog;
    for (std::size_t index = 0; index < cases.size(); ++index) {
        catalog.push_back(
            package("local:test/misplaced-" + std::to_string(index),
                    {{"model.bin", generated(static_cast<std::uint32_t>(50 + index), 2'000'000)}}));
        // Seeds 50 to 52 keep the three files distinct.
        hub.dropOnceAfter(pathOf(catalog.back()), 700'000);
        hub.misplace(pathOf(catalog.back()), cases[index].misplacedAnswers, cases[index].shift);
    }
    auto models = installs(catalog);
    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(cases[index].name);
        const auto& entry = catalog[index];
        ASSERT_TRUE(install(*models, entry.backendID));
        ASSERT_FALSE(events.await(entry.backendID, "installed").is_null())
            << ::testing::PrintToString(events.told());
        // No byte of a misplaced answer was kept: the next range starts where the drop left off,
        // and the file's digest holds.
        EXPECT_EQ(rangesAsked(pathOf(entry)), cases[index].ranges);
        EXPECT_EQ(stateOf(entry), TranscriptionEngineAvailability::installed);
    }
}

// A transfer below the floor is dropped and asked for again from its partial size; the file's
// tries run out within the floor's window each, the install fails and lets go of the installs'
// lock, and a phone job queued behind it runs.
TEST_F(TransportModelInstallsTest, ATricklingHubFailsTheInstallAndAQueuedJobRuns) {
    // 4 bytes per 50 ms is about 80 bytes a second, far below the 16 KiB a second floor, so every
    // try ends when its 500 ms window closes.
    floor = {.bytesPerSecond = 16 * 1024, .window = std::chrono::milliseconds(500)};
    hub.pace(4, std::chrono::milliseconds(50));
    const auto entry = package("local:test/trickled", {{"model.bin", generated(12, 200'000)}});
    const testing::CapturedLog log;
    auto models = installs({entry});
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(install(*models, entry.backendID));
    ASSERT_FALSE(events.await(entry.backendID, "downloading").is_null());

    // The queue's held jobs are the models root's, so its job waits while the install holds the
    // installs' lock.
    PrivateBetaInferenceJobQueue jobs("test.jobs", std::nullopt, nullptr,
                                      ComputerJobsHeld::forModelsRoot(layout.models));
    // The job's answer: whether the install had failed by the time the job ran. Should the
    // install not end, the job is withdrawn with the test.
    const auto ranAfterTheInstall = std::make_shared<std::promise<bool>>();
    const auto token = std::make_shared<TranscriptionCancellation>();
    // Cancels the token on every way out of the test, early ASSERT returns included, so a job
    // still queued does not run against this test's destroyed members.
    struct Withdrawal {
        std::shared_ptr<TranscriptionCancellation> token;
        ~Withdrawal() { token->cancel(); }
    } const withdrawal{token};
    jobs.run<bool>(
        [&](TranscriptionCancellation&) {
            // The job's answer is whether the latest event told was a failure when it got to run.
            return events.told().back().find("\"failed\"") != std::string::npos;
        },
        static_cast<double>(patience.count()), token, nullptr, nullptr, nullptr,
        [ranAfterTheInstall](PrivateBetaInferenceJobQueue::Outcome<bool> outcome) {
            // Index 0 of the outcome holds the job's own value; any other alternative counts as
            // false.
            ranAfterTheInstall->set_value(outcome.index() == 0 && std::get<0>(outcome));
        });

    const auto failed = events.await(entry.backendID, "failed");
    ASSERT_FALSE(failed.is_null()) << ::testing::PrintToString(events.told());
    // Five windows and the pauses between them; without the floor the install never ends.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    auto ran = ranAfterTheInstall->get_future();
    ASSERT_EQ(ran.wait_for(patience), std::future_status::ready);
    EXPECT_TRUE(ran.get());

    // Tries are counted over the whole install, however few bytes each brought.
    const auto ranges = rangesAsked(pathOf(entry));
    // Each window counted as a try, however few bytes it brought; the first asked for the whole
    // file and the last resumed with a Range.
    ASSERT_EQ(ranges.size(), static_cast<std::size_t>(ModelPackageInstaller::triesPerFile));
    EXPECT_EQ(ranges.front(), "");
    EXPECT_TRUE(ranges.back().starts_with("bytes=")) << ranges.back();
    // What arrived stays for a later install, and the one warning says so.
    const auto partial = pendingOf(entry) / "model.bin.partial";
    ASSERT_TRUE(fs::exists(partial));
    EXPECT_GT(fs::file_size(partial), 0U);
    // The failure event's received equals the partial file's size.
    EXPECT_EQ(fs::file_size(partial), failed["received"].get<std::uintmax_t>());
    EXPECT_EQ(log.messages(KavriLog::Level::warning),
              std::vector<std::string>{
                  "local:test/trickled: model.bin could not be fetched in 5 tries: fewer than "
                  "16,384 bytes a second arrived over 0.5 s; what was fetched stays for a later "
                  "install"});
}

// Offline, every package's attempt ends with one warning, not one per try.
TEST_F(TransportModelInstallsTest, OfflineEachPackageWarnsOnce) {
    // Two 1,000-byte packages, both active, so fetchMissingModels queues both.
    const auto first = package("local:test/offline-a", {{"model.bin", generated(13, 1000)}});
    const auto second = package("local:test/offline-b", {{"model.bin", generated(14, 1000)}});
    // Port 1 on the loopback address: each request fails at connecting.
    hubBase = "http://127.0.0.1:1";  // nothing listens there
    const testing::CapturedLog log;
    auto models = installs({first, second});
    models->fetchMissingModels({{"one", first.backendID}, {"two", second.backendID}});
    for (const auto& entry : {first, second}) {
        ASSERT_FALSE(events.await(entry.backendID, "failed").is_null()) << entry.backendID;
        // With no byte arrived, no pending folder is made for either package.
        EXPECT_FALSE(fs::exists(pendingOf(entry)));
    }
    const auto warnings = log.messages(KavriLog::Level::warning);
    // Two warnings for two packages, though each ran out its five tries.
    ASSERT_EQ(warnings.size(), 2U) << ::testing::PrintToString(warnings);
    EXPECT_TRUE(warnings[0].starts_with(
        "local:test/offline-a: model.bin could not be fetched in 5 tries: fetching from byte 0 "
        "failed: "))
        << warnings[0];
    EXPECT_FALSE(fs::exists(layout.models / "pending"));
}

// A failed install leaves no empty file or folder; a test build follows a redirect only on the
// loopback interface.
TEST_F(TransportModelInstallsTest, AFailedInstallLeavesNothingPending) {
    // The 404 warning names no tries, since a refusal is not retried; the 500 retries five times;
    // a first file served with other bytes of the same 2,000-byte length fails its digest; a
    // redirect away from the loopback interface is refused; a redirect on it serves first.bin's
    // own bytes, seed 60, so that install succeeds with no warning.
    struct Case {
        const char* name;
        std::function<void(const Entry&)> spoil;
        std::string phase;
        std::string warning;  // the end of the one warning; empty when installed
    };
    const std::vector<Case> cases = {
        {"missing on the hub", [&](const Entry& entry) { hub.answerWith(pathOf(entry), 404); },
         "failed", "could not be fetched: the model hub answered HTTP 404"},
        {"hub failing", [&](const Entry& entry) { hub.answerWith(pathOf(entry), 500); }, "failed",
         "could not be fetched in 5 tries: the model hub answered HTTP 500"},
        {"first file corrupt",
         [&](const Entry& entry) { hub.serve(pathOf(entry, 0), generated(99, 2000)); }, "failed",
         "does not match the catalog's digest"},
        {"redirected off this computer",
         [&](const Entry& entry) {
             // An address off the loopback interface, which the install must refuse to follow.
             hub.answerWith(pathOf(entry), 302, "http://192.0.2.1:8080/elsewhere");
         },
         "failed", "could not be fetched: the model hub led to an address off this computer"},
        {"redirected on this computer",
         [&](const Entry& entry) {
             // The moved copy is served on the same hub, so following the redirect stays on the
             // loopback interface.
             hub.serve("/storage/" + entry.files[0].name + "-moved", generated(60, 2000));
             hub.answerWith(pathOf(entry), 302,
                            hub.base() + "/storage/" + entry.files[0].name + "-moved");
         },
         "installed", ""},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& each = cases[index];
        SCOPED_TRACE(each.name);
        // first.bin is the same bytes in every case; second.bin's seed 61+index keeps the cases'
        // second files apart.
        const auto entry =
            package("local:test/spoiled-" + std::to_string(index),
                    {{"first.bin", generated(60, 2000)},
                     {"second.bin", generated(static_cast<std::uint32_t>(61 + index), 3000)}});
        each.spoil(entry);
        const testing::CapturedLog log;
        auto models = installs({entry});
        ASSERT_TRUE(install(*models, entry.backendID));
        ASSERT_FALSE(events.await(entry.backendID, each.phase).is_null())
            << ::testing::PrintToString(events.told());
        // Destroying the installer lets its work end before the pending folder is checked.
        models.reset();
        EXPECT_FALSE(fs::exists(layout.models / "pending"));
        const auto warnings = log.messages(KavriLog::Level::warning);
        if (each.warning.empty()) {
            EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);
            EXPECT_EQ(stateOf(entry), TranscriptionEngineAvailability::installed);
        } else {
            ASSERT_EQ(warnings.size(), 1U) << ::testing::PrintToString(warnings);
            EXPECT_TRUE(warnings[0].ends_with(each.warning)) << warnings[0];
        }
    }
}

// A new installer deletes what earlier programs left with nothing to resume from, and resumes
// what they fetched.
TEST_F(TransportModelInstallsTest, ALaunchClearsPendingFoldersWithNothingToResume) {
    // resumed keeps 100,000 bytes of model.bin beside a partial file for no file of its package;
    // empty keeps only a zero-length partial; bare keeps an empty folder.
    const auto bytes = generated(15, 300'000);
    const auto resumed = package("local:test/resumed", {{"model.bin", bytes}});
    const auto empty = package("local:test/empty", {{"model.bin", generated(16, 1000)}});
    const auto bare = package("local:test/bare", {{"model.bin", generated(17, 1000)}});
    fs::create_directories(pendingOf(resumed));
    std::ofstream(pendingOf(resumed) / "model.bin.partial") << bytes.substr(0, 100'000);
    std::ofstream(pendingOf(resumed) / "other.bin.partial").flush();
    fs::create_directories(pendingOf(empty));
    std::ofstream(pendingOf(empty) / "model.bin.partial").flush();
    fs::create_directories(pendingOf(bare));

    // The checks come right after construction, before any install.
    auto models = installs({resumed, empty, bare});
    EXPECT_FALSE(fs::exists(pendingOf(empty)));
    EXPECT_FALSE(fs::exists(pendingOf(bare)));
    EXPECT_FALSE(fs::exists(pendingOf(resumed) / "other.bin.partial"));
    // The kept partial stays untouched, to be resumed.
    EXPECT_EQ(fs::file_size(pendingOf(resumed) / "model.bin.partial"), 100'000U);

    ASSERT_TRUE(install(*models, resumed.backendID));
    ASSERT_FALSE(events.await(resumed.backendID, "installed").is_null());
    // A single request, resuming at 100,000 bytes, fetches the rest.
    EXPECT_EQ(rangesAsked(pathOf(resumed)), std::vector<std::string>{"bytes=100000-"});
    EXPECT_FALSE(fs::exists(layout.models / "pending"));
}

// Under a umask that lets the group write, every folder the install made, the kept checks' too,
// is still the owner's alone, so a later program trusts the install's stamp and hashes nothing
// again.
TEST_F(TransportModelInstallsTest, APackageInstalledUnderALooseUmaskIsNotHashedAgain) {
    const auto entry = package("local:test/umask", {{"model.bin", generated(18, 3'000'000)}});
    // The kept checks go to the state folder for this test only; keepChecks(std::nullopt) below
    // ends that.
    const auto keptChecks = InstalledModelPackage::keptChecksFolder(layout.state);
    InstalledModelPackage::keepChecks(keptChecks);
    // Umask 002 would leave new folders group-writable; it is restored before any ASSERT, so a
    // failure cannot leave the process's umask changed.
    const auto before = ::umask(002);
    auto models = installs({entry});
    const bool installed =
        install(*models, entry.backendID) && !events.await(entry.backendID, "installed").is_null();
    ::umask(before);
    InstalledModelPackage::keepChecks(std::nullopt);
    ASSERT_TRUE(installed);

    ASSERT_TRUE(fs::is_directory(keptChecks));
    ASSERT_TRUE(fs::is_directory(InstalledModelPackage(layout.models, entry).directory()));
    // Every folder the install made under the scratch folder must have exactly the owner's read,
    // write and search permissions.
    for (const auto& made : fs::recursive_directory_iterator(scratch.path())) {
        if (!made.is_directory()) continue;
        EXPECT_EQ(made.status().permissions() & fs::perms::all, fs::perms::owner_all)
            << made.path();
    }
    // No "checking its" line means the later check trusted the stamp and hashed nothing.
    const testing::CapturedLog log;
    EXPECT_EQ(stateOf(entry), TranscriptionEngineAvailability::installed);
    EXPECT_EQ(log.count("models: local:test/umask: checking its"), 0U)
        << ::testing::PrintToString(log.lines());
}

TEST_F(TransportModelInstallsTest, RefusesAFileWhoseDigestDiffers) {
    const auto entry = package("local:test/corrupt", {{"good.bin", generated(4, 1000)},
                                                      {"bad.bin", generated(5, 500'000)}});
    // The same bytes as bad.bin's catalog entry with one bit flipped at byte 250,000, so size
    // matches but the digest does not.
    auto corrupt = generated(5, 500'000);
    corrupt[250'000] ^= 1;
    hub.serve(ModelHubStandIn::pathOf(hubSource, entry.files[1].remotePath.value()), corrupt);
    auto models = installs({entry});
    ASSERT_TRUE(install(*models, entry.backendID));

    ASSERT_FALSE(events.await(entry.backendID, "failed").is_null());
    EXPECT_EQ(stateOf(entry), TranscriptionEngineAvailability::notInstalled);
    // No package folder appears, and the failed file leaves neither a full copy nor a partial one.
    EXPECT_FALSE(fs::exists(InstalledModelPackage(layout.models, entry).directory()));
    EXPECT_FALSE(fs::exists(pendingOf(entry) / "bad.bin"));
    EXPECT_FALSE(fs::exists(pendingOf(entry) / "bad.bin.partial"));
    // The file checked before it stays for the next install.
    EXPECT_EQ(fs::file_size(pendingOf(entry) / "good.bin"), 1000U);
}

TEST_F(TransportModelInstallsTest, RefusesBeforeAnyByteWhenTheFolderHasNoRoom) {
    const auto entry = package("local:test/large", {{"model.bin", generated(6, 100'000)}});
    // One byte short: the install needs room for its 100,000 missing bytes plus the margin.
    freeSpace->bytes = ModelPackageInstaller::spaceMargin + 99'999;
    auto models = installs({entry});
    ASSERT_TRUE(install(*models, entry.backendID));

    // "no_room" comes before any request: received is 0 and the hub saw nothing.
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

// The install's log lines name binary sizes as such, the room an install keeps free beside its
// package, and why a file could not be written, in words.
TEST_F(TransportModelInstallsTest, LogLinesNameTheirUnitsTheMarginAndTheCause) {
    // Each package is 3,000,000 bytes, logged as 2.9 MiB (3,000,000 / 1,048,576 is about 2.86).
    const auto roomy = package("local:test/roomy", {{"model.bin", generated(70, 3'000'000)}});
    const auto cramped = package("local:test/cramped", {{"model.bin", generated(71, 3'000'000)}});
    const auto full = package("local:test/full-disk", {{"model.bin", generated(72, 3'000'000)}});
    const testing::CapturedLog log;
    auto models = installs({roomy, cramped, full});
    ASSERT_TRUE(install(*models, roomy.backendID));
    ASSERT_FALSE(events.await(roomy.backendID, "installed").is_null());

    // Free space is the margin plus 1 MiB, less than the 2.9 MiB to fetch, so cramped gets
    // "no_room".
    freeSpace->bytes = ModelPackageInstaller::spaceMargin + 1024 * 1024;
    ASSERT_TRUE(install(*models, cramped.backendID));
    ASSERT_FALSE(events.await(cramped.backendID, "no_room").is_null());

    // Every write of the partial file fails as on a full disk.
    freeSpace->bytes = std::int64_t{1} << 40;
    fs::create_directories(pendingOf(full));
    // Writes through this link go to /dev/full, which refuses each with "no space left on device".
    fs::create_symlink("/dev/full", pendingOf(full) / "model.bin.partial");
    ASSERT_TRUE(install(*models, full.backendID));
    ASSERT_FALSE(events.await(full.backendID, "failed").is_null());

    // The installing line names its size in binary units, once.
    EXPECT_EQ(log.count("models: local:test/roomy: installing 2.9 MiB"), 1U)
        << ::testing::PrintToString(log.lines());
    // The margin logged as 256.0 MiB, and the free space as 256.0 plus 1.0, give the 257.0 MiB
    // here.
    EXPECT_EQ(log.messages(KavriLog::Level::warning),
              (std::vector<std::string>{
                  "local:test/cramped: model_no_space, 2.9 MiB to fetch and 256.0 MiB to keep "
                  "free, but 257.0 MiB free",
                  "local:test/full-disk: model.bin could not be written: no space left on "
                  "device"}));
}

TEST_F(TransportModelInstallsTest, CancelsMidFileAndInstallsOneAtATimeInOrder) {
    // Pacing keeps the 8,000,000-byte package running long enough for the other two to wait behind
    // it.
    hub.pace(64 * 1024, std::chrono::milliseconds(20));
    const auto slow = package("local:test/slow", {{"model.bin", generated(7, 8'000'000)}});
    const auto next = package("local:test/next", {{"model.bin", generated(8, 1000)}});
    const auto last = package("local:test/last", {{"model.bin", generated(9, 1000)}});
    auto models = installs({slow, next, last});
    // Three installs queued in this order; each runs only after the one before ends.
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
    // The running install stops within a second of the cancel and before its last byte.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    EXPECT_LT(cancelled["received"].get<std::int64_t>(), slow.byteCount());
    // Cancelling the running install removes its pending folder.
    EXPECT_FALSE(fs::exists(pendingOf(slow)));
    EXPECT_EQ(stateOf(slow), TranscriptionEngineAvailability::notInstalled);

    ASSERT_FALSE(events.await(next.backendID, "installed").is_null());
    // Cancelling a package already installed answers false: nothing was waiting or running.
    EXPECT_EQ(flagOf([&](const auto& reply) { models->cancelModelInstall(next.backendID, reply); }),
              false);
    // Nothing of the next package was told before the slow one ended.
    std::vector<std::string> order;
    // "waiting" events are left out, since those are told when asked for, ahead of any install's
    // progress.
    for (const auto& text : events.told()) {
        const auto event = Json::parse(text);
        if (event["phase"] != "waiting") order.push_back(event["backend"]);
    }
    const auto firstNext = std::find(order.begin(), order.end(), next.backendID);
    EXPECT_TRUE(std::find(firstNext, order.end(), slow.backendID) == order.end())
        << ::testing::PrintToString(events.told());
    EXPECT_EQ(stateOf(last), TranscriptionEngineAvailability::notInstalled);
    EXPECT_FALSE(fs::exists(layout.models / "pending"));
}

// A person's cancel takes what earlier installs of the package kept, whether the install waited
// in line or ran.
TEST_F(TransportModelInstallsTest, ACancelTakesWhatEarlierInstallsKeptWhetherItWaitedOrRan) {
    // Each package first fails with 700,000 bytes kept: the connection drops at 700,000 and the
    // retry meets a 404.
    const auto ran = package("local:test/ran", {{"model.bin", generated(15, 8'000'000)}});
    const auto waited = package("local:test/waited", {{"model.bin", generated(16, 2'000'000)}});
    auto models = installs({ran, waited});
    for (const auto& entry : {ran, waited}) {
        hub.dropOnceAfter(pathOf(entry), 700'000);
        hub.answerOnceWith(pathOf(entry), 404);
        ASSERT_TRUE(install(*models, entry.backendID));
        ASSERT_FALSE(events.await(entry.backendID, "failed").is_null());
        ASSERT_EQ(fs::file_size(pendingOf(entry) / "model.bin.partial"), 700'000U);
    }
    const auto cancel = [&](const Entry& entry) {
        return flagOf(
            [&](const auto& reply) { models->cancelModelInstall(entry.backendID, reply); });
    };

    hub.pace(64 * 1024, std::chrono::milliseconds(20));
    ASSERT_TRUE(install(*models, ran.backendID));
    // received above 700,000 shows ran is resumed past its kept bytes and still fetching; waited
    // is then queued behind it.
    ASSERT_FALSE(events.await(ran.backendID, "downloading", 700'001).is_null());
    ASSERT_TRUE(install(*models, waited.backendID));
    const auto told = events.told().size();
    // waited never ran in this second round, yet the cancel still deletes the 700,000 bytes its
    // earlier install kept.
    EXPECT_EQ(cancel(waited), true);
    ASSERT_FALSE(events.await(waited.backendID, "cancelled", 0, told).is_null());
    EXPECT_FALSE(fs::exists(pendingOf(waited)));

    EXPECT_EQ(cancel(ran), true);
    ASSERT_FALSE(events.await(ran.backendID, "cancelled").is_null());
    // With both cancelled, the whole pending tree is gone.
    EXPECT_FALSE(fs::exists(layout.models / "pending"));
    EXPECT_EQ(stateOf(waited), TranscriptionEngineAvailability::notInstalled);
}

// An install's progress never runs backwards: kept files that prove wrong count for nothing from
// its first event on, and a file the hub made it fetch again from its start (a wrong range twice)
// counts again once it passes where it stood.
TEST_F(TransportModelInstallsTest, AnInstallsProgressNeverRunsBackwards) {
    // In the first case the changed first.bin counts for nothing, so the first event says 0. In
    // the second, only the kept 100,000 bytes of second.bin count. In the third, a drop at 800,000
    // and then two answers starting 100,000 early make first.bin start again from byte 0, and
    // progress holds at its high mark until the new fetch passes it.
    struct Case {
        const char* name;
        // Given the package and the bytes of its two files, before the install.
        std::function<void(const Entry&, const std::string&, const std::string&)> before;
        std::int64_t firstReceived;
    };
    const std::vector<Case> cases = {
        {"a kept file changed since it was checked",
         [&](const Entry& entry, const std::string& first, const std::string&) {
             keep(entry, {{"first.bin", changed(first)}});
         },
         0},
        {"a kept file changed, a later one partly kept",
         [&](const Entry& entry, const std::string& first, const std::string& second) {
             keep(entry, {{"first.bin", changed(first)},
                          {"second.bin.partial", second.substr(0, 100'000)}});
         },
         100'000},
        {"the hub answering the wrong range twice",
         [&](const Entry& entry, const std::string&, const std::string&) {
             hub.dropOnceAfter(pathOf(entry), 800'000);
             hub.misplace(pathOf(entry), 2, -100'000);
         },
         0},
    };
    // Slow enough for progress to be told while a file is fetched again.
    hub.pace(32 * 1024, std::chrono::milliseconds(20));
    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(cases[index].name);
        // Seeds 100+2*index and one more keep every file distinct.
        const auto seed = static_cast<std::uint32_t>(100 + 2 * index);
        const auto first = generated(seed, 1'000'000);
        const auto second = generated(seed + 1, 200'000);
        const auto entry = package("local:test/progress-" + std::to_string(index),
                                   {{"first.bin", first}, {"second.bin", second}});
        cases[index].before(entry, first, second);
        auto models = installs({entry});
        const auto told = events.told().size();
        ASSERT_TRUE(install(*models, entry.backendID));
        ASSERT_FALSE(events.await(entry.backendID, "installed", 0, told).is_null())
            << ::testing::PrintToString(events.told());

        // "waiting" events are skipped; every later event's received must never fall.
        std::vector<std::int64_t> received;
        for (std::size_t at = told; at < events.told().size(); ++at) {
            const auto event = Json::parse(events.told()[at]);
            if (event["phase"] != "waiting") received.push_back(event["received"]);
        }
        // At least three events, so the ordering check covers progress as well as the first and
        // last.
        ASSERT_GE(received.size(), 3U);
        EXPECT_EQ(received.front(), cases[index].firstReceived);
        EXPECT_TRUE(std::is_sorted(received.begin(), received.end()))
            << ::testing::PrintToString(received);
        // The last event counts the whole 1,200,000 bytes.
        EXPECT_EQ(received.back(), entry.byteCount());
        EXPECT_EQ(stateOf(entry), TranscriptionEngineAvailability::installed);
    }
}

// The "installing" line and the room check count only what the install really fetches: a kept
// checked file that still holds, not one changed since nor a partial file longer than its file.
TEST_F(TransportModelInstallsTest, TheInstallingLineAndTheRoomCheckCountWhatIsReallyFetched) {
    // In the first case first.bin still holds, so only second.bin's 200,000 bytes are fetched, 0.2
    // MiB in the log. A changed first.bin, or a partial one byte longer than its file, is not
    // counted, so the whole 1,200,000 bytes, 1.1 MiB, are fetched.
    struct Case {
        const char* name;
        // Given the bytes of the package's first file, what is kept of the package.
        std::function<std::vector<std::pair<std::string, std::string>>(const std::string&)> kept;
        std::int64_t fetched;
        std::string size;
    };
    const std::vector<Case> cases = {
        {"a checked file that holds",
         [](const std::string& first) {
             return std::vector<std::pair<std::string, std::string>>{{"first.bin", first}};
         },
         200'000, "0.2 MiB"},
        {"a checked file changed since",
         [](const std::string& first) {
             return std::vector<std::pair<std::string, std::string>>{{"first.bin", changed(first)}};
         },
         1'200'000, "1.1 MiB"},
        {"a partial file longer than its file",
         [](const std::string& first) {
             return std::vector<std::pair<std::string, std::string>>{
                 {"first.bin.partial", first + "x"}};
         },
         1'200'000, "1.1 MiB"},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& each = cases[index];
        SCOPED_TRACE(each.name);
        // Seeds 110+2*index and one more keep every file distinct.
        const auto seed = static_cast<std::uint32_t>(110 + 2 * index);
        const auto first = generated(seed, 1'000'000);
        const auto entry =
            package("local:test/fetched-" + std::to_string(index),
                    {{"first.bin", first}, {"second.bin", generated(seed + 1, 200'000)}});
        keep(entry, each.kept(first));
        const testing::CapturedLog log;
        auto models = installs({entry});

        // One byte short of room for what is fetched and the margin.
        freeSpace->bytes = ModelPackageInstaller::spaceMargin + each.fetched - 1;
        const auto told = events.told().size();
        ASSERT_TRUE(install(*models, entry.backendID));
        // awaitEnd takes whatever ends the install, so a different end shows up as the wrong phase
        // here instead of a timeout.
        EXPECT_EQ(events.awaitEnd(entry.backendID, told)["phase"], "no_room");
        EXPECT_EQ(log.messages(KavriLog::Level::warning),
                  std::vector<std::string>{entry.backendID + ": model_no_space, " + each.size +
                                           " to fetch and 256.0 MiB to keep free, but " +
                                           LoggedSizes::mebibytes(freeSpace->bytes) + " free"});

        freeSpace->bytes = std::int64_t{1} << 40;
        const auto served = hub.served();
        ASSERT_TRUE(install(*models, entry.backendID));
        ASSERT_FALSE(events.await(entry.backendID, "installed", 0, told).is_null());
        // The second install fetches the same bytes the room check counted.
        EXPECT_EQ(hub.served() - served, each.fetched);
        // One installing line across both installs: the refused one logs none.
        EXPECT_EQ(log.count("models: " + entry.backendID + ": installing " + each.size), 1U)
            << ::testing::PrintToString(log.lines());
    }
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
        // Holding the shared job line stands for a phone job running; the hold ends when job
        // leaves this block.
        const auto job =
            ComputerJobsHeld::forJobLine(PrivateBetaInferenceJobQueue::sharedJobLine(layout.state))
                .hold();
        ASSERT_NE(job, nullptr);
        // Refused while the job holds the line, and the package stays installed.
        EXPECT_EQ(remove(), false);
        EXPECT_EQ(stateOf(entry), TranscriptionEngineAvailability::installed);
    }
    // Once the hold is released the same removal succeeds and the package folder is gone.
    EXPECT_EQ(remove(), true);
    EXPECT_EQ(stateOf(entry), TranscriptionEngineAvailability::notInstalled);
    EXPECT_FALSE(fs::exists(InstalledModelPackage(layout.models, entry).directory()));
}

// The speaker backend with a speaker limit needs its own package and its fallback's.
TEST_F(TransportModelInstallsTest, FetchesWhatTheActiveBackendsNeedAndLack) {
    std::vector<Entry> catalog;
    std::uint32_t seed = 20;
    // Both catalog entries come from the built-in catalog, with their files swapped for 2,000-byte
    // generated ones whose digests and sizes are recorded and served, so the built-in sources and
    // remote paths are what gets asked for.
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
    // The transcription backend has no package in this catalog and adds nothing to fetch; the
    // speakers backend leads to both packages being installed.
    models->fetchMissingModels({{"speakers", std::string(ModelCatalog::nemotronSpeakersBackendID)},
                                {"transcription", "openrouter:openai/whisper-large-v3"}});
    for (const auto& entry : catalog) {
        ASSERT_FALSE(events.await(entry.backendID, "installed").is_null()) << entry.backendID;
        EXPECT_EQ(stateOf(entry), TranscriptionEngineAvailability::installed);
    }

    // Nothing is missing any more: nothing is queued or fetched.
    const auto told = events.told().size();
    const auto fetched = hub.seen().size();
    // Everything needed is installed now, so this queues nothing.
    models->fetchMissingModels(
        {{"speakers", std::string(ModelCatalog::nemotronSpeakersBackendID)}});
    // An explicit install of the first package tells "installed" without fetching, so the events
    // after told must all be that package's.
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
    // Returns the language identifier's built-in remote path for name, or an empty string when it
    // has no such file.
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
    // The test catalog lists only names, digests and sizes; InferenceTestCatalog::read turns it
    // into the entries handed to the installer.
    std::ofstream(scratch.path() / "catalog.json") << Json{{"packages", packages}}.dump();
    const auto catalog = InferenceTestCatalog::read(scratch.path() / "catalog.json");
    // Every engine host has all its programs present, the CPU only and a runner that never runs,
    // so the default backend's availability rests on the two packages alone.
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
    // Both packages are queued before any wait, so they install one after the other.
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
    // The built programs are copied into a private folder; the test client goes in under the name
    // "kavri".
    const auto built = ownProgramFolder();
    fs::copy_file(built / "kavri-transport", programs.path() / "kavri-transport");
    fs::copy_file(built / "kavri-test-client", programs.path() / "kavri");
    fs::create_directory(home.path() / "runtime");
    // The runtime folder is made owner-only before either program starts.
    fs::permissions(home.path() / "runtime", fs::perms::owner_all);

    const std::string backendID(ModelCatalog::nemotronSpeakersBackendID);
    // The built-in speakers entry's first file is given 6,000,000 generated bytes, paced so the
    // first run can be killed partway.
    auto entry = *ModelCatalog::entry(backendID);
    auto& file = entry.files[0];
    const auto bytes = generated(30, 6'000'000);
    file.sha256 = Sha256::hexDigest(bytes);
    file.byteCount = std::ssize(bytes);
    hub.serve(ModelHubStandIn::pathOf(*file.source, *file.remotePath), bytes);
    hub.pace(64 * 1024, std::chrono::milliseconds(10));
    const auto catalog = scratch.path() / "catalog.json";
    // The catalog file handed to the programs lists that one file with its new digest and size.
    std::ofstream(catalog) << Json{{"packages",
                                    {{backendID,
                                      {{{"name", file.name},
                                        {"sha256", file.sha256},
                                        {"byteCount", file.byteCount}}}}}}}
                                  .dump();
    // The programs keep their data and runtime files in the test's home folder, reach the hub in
    // this process and read the catalog file; KAVRI_PARENT_PID is given no value.
    const auto environment = testing::ChildProgram::environmentWith({
        {"XDG_DATA_HOME", (home.path() / "data").string()},
        {"XDG_RUNTIME_DIR", (home.path() / "runtime").string()},
        {"KAVRI_PARENT_PID", std::nullopt},
        {"KAVRI_TEST_MODEL_HUB", hub.base()},
        {"KAVRI_TEST_CATALOG", catalog.string()},
    });
    // Where the program keeps its models under XDG_DATA_HOME.
    const auto models = home.path() / "data" / "kavri" / "Runtime" / "Models";
    const InstalledModelPackage placed(models, entry);

    // Starts the program and an app that installs the package; answers the app once the install
    // received at least leastReceived bytes (or ended).
    const auto installUntil = [&](testing::ChildProgram& transport, const std::string& phase,
                                  std::int64_t leastReceived) {
        // The transport program writes this line once it serves its socket, so the app is only
        // started after.
        EXPECT_TRUE(transport.awaitError("serves its endpoint kavri-transport.sock", patience))
            << transport.errors();
        auto app = std::make_unique<testing::ChildProgram>(
            programs.path() / "kavri", std::vector<std::string>{"relay", "kavri-transport"},
            environment);
        // The app prints "connected" once it reaches the transport program.
        EXPECT_EQ(app->outputLine(patience), "\"connected\"");
        // Subscribing to install events before calling installModel, so no event of this install
        // is missed.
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
        // A tagged line answers the installModel call, and the test expects its result to be null;
        // every other line carries an install event as JSON text inside "event", so it is parsed a
        // second time.
        while (const auto line = app->outputLine(patience)) {
            const auto printed = Json::parse(*line);
            if (printed.contains("tag")) {
                EXPECT_EQ(printed["result"], nullptr) << *line;
                continue;
            }
            const auto event = Json::parse(printed["event"].get<std::string>());
            // The app is returned alive, so its connection stays open while the caller goes on.
            if (event["phase"] == phase && event["received"] >= leastReceived) return app;
        }
        ADD_FAILURE() << "no " << phase << " event; " << transport.errors();
        return app;
    };

    {
        testing::ChildProgram transport(programs.path() / "kavri-transport", {}, environment);
        // Killed once at least 1,000,000 bytes arrived, with SIGKILL, so the program gets no
        // chance to clean up; an exit status of -1 is what the test expects for a killed child.
        const auto app = installUntil(transport, "downloading", 1'000'000);
        ::kill(transport.pid(), SIGKILL);
        EXPECT_EQ(transport.exitStatus(patience), -1);
    }
    // The killed install leaves no package and no package folder.
    EXPECT_EQ(InstalledModelPackage(models, entry).state(),
              TranscriptionEngineAvailability::notInstalled);
    EXPECT_FALSE(fs::exists(placed.directory()));

    // The second run fetches unpaced until "installed" with all 6,000,000 bytes.
    hub.pace(1024 * 1024, std::chrono::milliseconds(0));
    testing::ChildProgram transport(programs.path() / "kavri-transport", {}, environment);
    const auto app = installUntil(transport, "installed", file.byteCount);
    // Fingerprints are forgotten so the state is judged anew from what the program left.
    InstalledModelPackage::forgetFingerprints();
    EXPECT_EQ(placed.state(), TranscriptionEngineAvailability::installed);
    // The program kept its check in the state folder, for every later program.
    EXPECT_TRUE(fs::exists(
        InstalledModelPackage::keptChecksFolder(home.path() / "data" / "kavri" / "State") /
        (placed.directory().filename().string() + ".verified")));
    const auto seen = hub.seen();
    ASSERT_FALSE(seen.empty());
    // The last request carries a Range, so the second run resumed the killed run's partial file.
    EXPECT_TRUE(seen.back().range.starts_with("bytes=")) << seen.back().range;
}

}  // namespace
}  // namespace kavri::transportmodelinstallstest
