// The whole road of one phone job for a 1-minute recording, end to end across the real programs
// (KavriInstallation: kavri starting every service, the test phone on the loopback link): the
// hand-over of the sealed recording, the job through the transport and inference programs, the
// real whisper-cli on the stand-in model, the sealed result checked and opened by the phone, its
// acknowledgement and the completion (the phone's wait ends there; the transport deletes the
// operation's files after it, awaited unmeasured). Beside it, in the same run, the same
// whisper-cli alone with the same arguments on the same audio (the engine's command line and
// piece files are taken from an unmeasured road run before the measured ones, at the engine
// runner's priority), before and after each road run. The goal: the road at most 1.02 times the
// engine alone.
// Needs KAVRI_WHISPER_CLI_DIR (the folder scripts/install-engines prints); skipped without it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/protocol/PrivateBetaOperationMissingChunks.hpp"
#include "platform/testing/ChildProgram.hpp"
#include "platform/testing/EngineCache.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "programs/kavri/testing/KavriInstallation.hpp"

namespace kavri::kavriroadbench {
namespace {

namespace fs = std::filesystem;
using testing::KavriInstallation;

// Half a second per chunk.
constexpr std::int64_t minuteChunks = 120;

// The engine's run as the road made it: its arguments, with its piece files copied aside.
struct EngineRun {
    std::vector<std::string> arguments;
    fs::path program;
};

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One road's times: the whole of it, its closing (the acknowledgement until the completion) and
// its engine run as the engine runner timed it (start to end of whisper-cli).
struct RoadTimes {
    double whole = 0;
    double closing = 0;
    double engine = 0;
};

// Kavri installed, started, with the phone paired and the local backend selected, and one
// unmeasured road run behind it whose engine run was captured; made once.
struct Road {
    // The stand-in model takes whisper's own 30 s of audio context: the engine's pieces of a
    // minute of speech are up to 28 s long.
    explicit Road(const fs::path& whisperCli) : kavri(whisperCli, 1500) {
        kavri.start();
        kavri.command("startBackend");
        kavri.pair(phone);
        kavri.command("selectTranscriptionBackend", "local:parakeet");
        link = kavri.connect(phone);
        // The watcher may miss a run on a busy core; a few tries.
        for (int attempt = 0; attempt < 3 && !engineRun; ++attempt) {
            std::thread capture([&] {
                try {
                    captureEngineRun();
                } catch (const std::exception&) {
                    // Not captured: tried again with the next run.
                }
            });
            try {
                run();
            } catch (...) {
                capture.join();  // a joinable thread must not be destroyed
                throw;
            }
            capture.join();
        }
        if (!engineRun) throw std::runtime_error("the engine run was not captured");
    }

    // Hands a fresh 1-minute recording over and takes its result through to the completion.
    RoadTimes run() {
        const auto operation = phone.seal(minuteChunks);
        const auto start = Clock::now();
        link->sendManifest(operation);
        auto answer = link->receive(operation);
        if (answer.kind() == PrivateBetaOperationWireMessage::Case::desktopMissingChunks) {
            link->sendChunks(
                operation,
                answer.template record<PrivateBetaOperationMissingChunks>().missingSequences());
            answer = link->receive(operation);
        }
        if (answer.kind() == PrivateBetaOperationWireMessage::Case::desktopProgress) {
            answer = link->receiveBeyondProgress(operation);
        }
        if (answer.kind() != PrivateBetaOperationWireMessage::Case::desktopResult) {
            throw std::runtime_error("the road gave no result:\n" + kavri.logs());
        }
        const auto resulted = Clock::now();
        const auto& result = answer.record<PrivateBetaEncryptedResult>();
        benchmark::DoNotOptimize(phone.openResult(operation, result));
        const auto acknowledgement = phone.acknowledgement(operation, result.ciphertextSHA256());
        link->sendAcknowledgement(acknowledgement);
        testing::TestPhone::checkCompletion(
            link->receiveBeyondProgress(operation).record<PrivateBetaOperationCompletion>(),
            acknowledgement);
        const RoadTimes times{secondsSince(start), secondsSince(resulted), engineInRoad()};
        // The transport deletes the operation's files after the completion; that work must not
        // fall into the engine's run alone that follows.
        if (!testing::awaitRemoved(kavri.layout.sealedJobs / operation.requestID())) {
            throw std::runtime_error("the acknowledged operation was not deleted:\n" +
                                     kavri.logs());
        }
        return times;
    }

    // The seconds of the road's last engine run, from the runner's log line "whisper-cli ended
    // with code 0 after N ms".
    double engineInRoad() const {
        const std::string text = kavri.log("kavri-inference");
        const std::string mark = "whisper-cli ended with code 0 after ";
        const auto at = text.rfind(mark);
        if (at == std::string::npos) throw std::runtime_error("no engine run logged:\n" + text);
        return std::stod(text.substr(at + mark.size())) / 1000;
    }

    // Watches the inference program for its whisper-cli and copies that run's command line and
    // piece files into the scratch folder.
    void captureEngineRun() {
        const auto inference = kavri.children().at("kavri-inference");
        const auto engine = KavriInstallation::awaitChildOf(inference, "whisper-cli");
        if (!engine) return;
        std::ifstream line("/proc/" + std::to_string(*engine) + "/cmdline");
        std::vector<std::string> arguments;
        for (std::string part; std::getline(line, part, '\0');) arguments.push_back(part);
        if (arguments.empty()) return;
        const auto aside = kavri.scratch.path() / "engine-run";
        fs::create_directories(aside);
        EngineRun captured{{}, arguments.front()};
        std::error_code failed;
        for (std::size_t index = 1; index < arguments.size(); ++index) {
            captured.arguments.push_back(arguments[index]);
            if (index + 1 >= arguments.size()) continue;
            const fs::path named(arguments[index + 1]);
            if (arguments[index] == "--file") {
                // A run that ended meanwhile took its pieces with it: this capture fails.
                fs::copy_file(named, aside / named.filename(), fs::copy_options::overwrite_existing,
                              failed);
                if (failed) return;
                captured.arguments.push_back((aside / named.filename()).string());
                ++index;
            } else if (arguments[index] == "--output-file") {
                captured.arguments.push_back((aside / named.filename()).string());
                ++index;
            }
        }
        engineRun = std::move(captured);
    }

    KavriInstallation kavri;
    testing::TestPhone phone;
    std::unique_ptr<testing::TestPhoneLink> link;
    std::optional<EngineRun> engineRun;
};

std::unique_ptr<Road>& road() {
    static std::unique_ptr<Road> made;
    return made;
}

// The engine's captured run alone, at the engine runner's priority (nice 19); its seconds.
double engineAlone(const EngineRun& run) {
    std::vector<std::string> arguments = {"-n", "19", run.program.string()};
    arguments.insert(arguments.end(), run.arguments.begin(), run.arguments.end());
    const auto start = Clock::now();
    testing::ChildProgram engine("/usr/bin/nice", arguments, {"PATH=/usr/bin:/bin"});
    if (engine.exitStatus(KavriInstallation::patience) != 0) {
        throw std::runtime_error("whisper-cli failed:\n" + engine.errors());
    }
    return secondsSince(start);
}

// Each iteration runs the road, then the engine alone (once more before the first road); the
// iteration's time is the road's, and the counters hold both, their ratio, the road's closing
// and everything but the engine against the engine's run within the road.
void BM_KavriRoadOneMinuteRecording(benchmark::State& state) {
    const auto whisperCli = testing::builtWhisperCli();
    if (!whisperCli) return state.SkipWithError(testing::whisperCliMissing);
    double roadSeconds = 0, engine = 0, closing = 0, engineInRoad = 0;
    try {
        if (!road()) road() = std::make_unique<Road>(*whisperCli);
        auto& made = *road();
        // Each road is set against the mean of the engine's runs alone just before and just
        // after it, so a steady change of the machine's speed cancels out.
        double before = engineAlone(*made.engineRun);
        for (auto _ : state) {
            const RoadTimes times = made.run();
            roadSeconds += times.whole;
            closing += times.closing;
            engineInRoad += times.engine;
            state.SetIterationTime(times.whole);
            const double after = engineAlone(*made.engineRun);
            engine += (before + after) / 2;
            before = after;
        }
    } catch (const std::exception& error) {
        return state.SkipWithError(error.what());
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["road_s"] = roadSeconds / runs;
    state.counters["engine_alone_s"] = engine / runs;
    state.counters["road_per_engine"] = roadSeconds / engine;
    state.counters["closing_s"] = closing / runs;
    // Everything but the engine, against the engine's run in the same road: free of the
    // machine's changes of speed between the road and the engine's run alone.
    state.counters["rest_per_engine"] = (roadSeconds - engineInRoad) / engineInRoad;
}
BENCHMARK(BM_KavriRoadOneMinuteRecording)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3)
    ->Repetitions(3);

}  // namespace
}  // namespace kavri::kavriroadbench
