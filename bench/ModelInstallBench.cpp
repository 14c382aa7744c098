// A model package of one 256 MiB file installed from a loopback stand-in of the model hub into a
// models folder (libcurl, SHA-256 while it streams, flushed, renamed into place), beside the curl
// program fetching the same file with "curl -o" into the same folder, in the same iteration. The
// goal is an install at least 0.8 times curl's speed (curl_per_install at least 0.8), with flat
// memory: the heap the install holds at its peak over what it held before (heldMiB) stays a few
// MiB whatever the file's size.

#include <malloc.h>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "backend/host/POSIXHostPrimitives.hpp"
#include "backend/models/InstalledModelPackage.hpp"
#include "backend/models/ModelPackageInstaller.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/system/Mutex.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "programs/kavri-transport/ModelHubFetcher.hpp"
#include "programs/kavri-transport/testing/ModelHubStandIn.hpp"

namespace kavri::modelinstallbench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t fileBytes = 256 * 1024 * 1024;
const ModelCatalog::Source benchSource =
    ModelCatalog::Source::huggingFace("bench/models", std::string(40, 'b'));
const std::string remotePath = "large/model.bin";

double heapMiB() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

const std::string& largeFile() {
    static const std::string bytes = [] {
        std::string made(fileBytes, '\0');
        std::uint64_t state = 88172645463325252ULL;
        for (std::size_t at = 0; at + 8 <= made.size(); at += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(made.data() + at, &state, 8);
        }
        return made;
    }();
    return bytes;
}

// The end of an install and the heap's peak while it ran, from its events.
class Ending {
  public:
    void told(const std::string& event) {
        const double heap = heapMiB();
        MutexLock hold(lock_);
        peak_ = std::max(peak_, heap);
        if (event.find("\"downloading\"") == std::string::npos &&
            event.find("\"waiting\"") == std::string::npos) {
            ended_ = event;
            changed_.notify_all();
        }
    }
    std::string await() {
        MutexLock hold(lock_);
        changed_.wait(lock_, [this] { return !ended_.empty(); });
        return ended_;
    }
    double peak() {
        MutexLock hold(lock_);
        return peak_;
    }

  private:
    Mutex lock_;
    std::condition_variable_any changed_;
    std::string ended_;
    double peak_ = 0;
};

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void InstallBesideCurl(benchmark::State& state) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    testing::ModelHubStandIn hub;
    hub.serve(testing::ModelHubStandIn::pathOf(benchSource, remotePath), largeFile());
    const ModelCatalog::Entry entry{.backendID = "local:bench/large",
                                    .license = "MIT",
                                    .attribution = "Made by the benchmark.",
                                    .files = {{.name = "model.bin",
                                               .sha256 = Sha256::hexDigest(largeFile()),
                                               .byteCount = static_cast<std::int64_t>(fileBytes),
                                               .remotePath = remotePath}},
                                    .source = benchSource};
    const testing::ScratchFolder scratch;
    const auto models = scratch.path() / "Models";
    const std::string address =
        hub.base() + testing::ModelHubStandIn::pathOf(benchSource, remotePath);
    const std::string curlCommand =
        "curl -s -f -o '" + (scratch.path() / "curl.bin").string() + "' '" + address + "'";
    double installSeconds = 0;
    double curlSeconds = 0;
    double held = 0;
    for (auto _ : state) {
        state.PauseTiming();
        InstalledModelPackage(models, entry).remove();
        fs::remove(scratch.path() / "curl.bin");
        state.ResumeTiming();

        // Each goes first every other time: the disk still writes out what the first wrote.
        const auto runCurl = [&] {
            const auto curlStart = Clock::now();
            if (std::system(curlCommand.c_str()) != 0) state.SkipWithError("curl failed");
            curlSeconds += secondsSince(curlStart);
        };
        if (state.iterations() % 2 == 0) runCurl();

        Ending ending;
        const double before = heapMiB();
        const auto installStart = Clock::now();
        {
            ModelPackageInstaller installer({
                .models = models,
                .catalog = {entry},
                .fetcher =
                    std::make_shared<ModelHubFetcher>(ModelHubFetcher::Base{hub.base(), true}),
                .host = std::make_shared<POSIXHostPrimitives>(),
                .needs = [](const std::string&) { return std::vector<std::string>{}; },
                .onEvent = [&ending](const std::string& event) { ending.told(event); },
            });
            installer.install(entry.backendID);
            const auto ended = ending.await();
            if (ended.find("\"installed\"") == std::string::npos)
                state.SkipWithError(ended.c_str());
        }
        installSeconds += secondsSince(installStart);
        if (state.iterations() % 2 == 1) runCurl();
        held = std::max(held, ending.peak() - before);
    }
    const auto runs = static_cast<double>(state.iterations());
    const double mebibytes = static_cast<double>(fileBytes) / (1024.0 * 1024.0);
    state.counters["install_MiBps"] = mebibytes * runs / installSeconds;
    state.counters["curl_MiBps"] = mebibytes * runs / curlSeconds;
    state.counters["curl_per_install"] = curlSeconds / installSeconds;
    state.counters["heldMiB"] = held;
}
BENCHMARK(InstallBesideCurl)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kavri::modelinstallbench
