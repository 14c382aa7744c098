// The speaker engines over real processes: the stand-in engine program plays the diarization,
// embedding and Nemotron programs (each located program is a small script that starts it on its
// scenario and keeps the arguments it was given).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/TranscriptionCancellation.hpp"
#include "backend/models/testing/FakeStageEngines.hpp"
#include "inference/engines/NemotronSpeakerIdentificationEngine.hpp"
#include "inference/engines/SherpaSpeakerIdentificationEngine.hpp"
#include "inference/engines/SpeakerEngineErrors.hpp"
#include "inference/engines/testing/SpeakerEngineFixture.hpp"
#include "inference/runtime/RuntimeChildren.hpp"
#include "inference/runtime/RuntimeProcessStarting.hpp"
#include "inference/runtime/SystemRuntimeProcessRunner.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using ModelCatalog::FileRole;

// Each test gets a fresh scratch folder with bin and workspaces inside, a real
// SystemRuntimeProcessRunner whose workspaces are made in scratch/workspaces, a locator that
// resolves program names to scratch/bin, an uncancelled token, and 20 × 32,000 bytes of audio with
// every byte 2.
class SpeakerStandInProgramLongTest : public ::testing::Test {
  protected:
    SpeakerStandInProgramLongTest() {
        // Called in both the constructor and the destructor so that fingerprints remembered by
        // InstalledModelPackage never carry from one test into another.
        InstalledModelPackage::forgetFingerprints();
        fs::create_directories(scratch / "bin");
        fs::create_directories(scratch / "workspaces");
    }
    ~SpeakerStandInProgramLongTest() override { InstalledModelPackage::forgetFingerprints(); }

    // Makes the program name a script that keeps its arguments and plays steps.
    void standIn(const std::string& name, const std::string& steps) {
        const auto scenario = scratch / (name + ".steps");
        std::ofstream(scenario) << steps;
        const auto script = scratch / "bin" / name;
        // The script writes each of its arguments on its own line to <name>.args, then execs
        // kavri-test-engine from the test program's folder with the scenario file. Calling standIn
        // again for the same name overwrites both files, which lets one test play several
        // scenarios in turn.
        std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > "
                              << (scratch / (name + ".args")).native() << "\nexec "
                              << (ownProgramFolder() / "kavri-test-engine").native() << " "
                              << scenario.native() << "\n";
        ::chmod(script.c_str(), 0700);
    }

    std::vector<std::string> argumentsOf(const std::string& name) const {
        std::ifstream in(scratch / (name + ".args"));
        std::vector<std::string> lines;
        // An argument holding a newline would read back as two lines. A program that never ran
        // leaves no file, so the list comes back empty.
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Every test expects 0 here after the engines return or throw, which shows that each run
    // removed its workspace.
    std::size_t leftWorkspaces() const {
        return static_cast<std::size_t>(std::distance(
            fs::directory_iterator(scratch / "workspaces"), fs::directory_iterator()));
    }

    testing::ScratchFolder scratch;
    RuntimeChildren children{scratch / "children.txt"};
    std::shared_ptr<SystemRuntimeProcessRunner> runner =
        std::make_shared<SystemRuntimeProcessRunner>(
            children, std::nullopt,
            std::make_shared<PosixRuntimeProcessStarter>(PosixRuntimeProcessStarter::Settings{}),
            scratch / "workspaces", RuntimeEnvironment{}, std::nullopt);
    std::shared_ptr<testing::FixedSpeakerLocator> locator =
        std::make_shared<testing::FixedSpeakerLocator>(scratch / "bin");
    std::shared_ptr<TranscriptionCancellation> token =
        std::make_shared<TranscriptionCancellation>();
    const std::vector<std::uint8_t> audio = std::vector<std::uint8_t>(20 * 32000, 2);
};

TEST_F(SpeakerStandInProgramLongTest, DiarizationAndEmbeddingProgramsFindAndRefineTurns) {
    ModelCatalog::Entry entry;
    entry.backendID = std::string(ModelCatalog::speakersBackendID);
    entry.files = {testing::speakerModelFile("segmentation.onnx", FileRole::segmentation),
                   testing::speakerModelFile("embedding.onnx", FileRole::embedding)};
    entry.speakerClustering = ModelCatalog::SpeakerClustering{1.1, 0.3, 0.5};
    SherpaSpeakerIdentificationEngine sherpa(
        testing::installedSpeakerPackage(scratch / "models", entry), locator, runner, 16ULL << 30,
        GpuPolicy::cpuOnly());
    // Progress lines of 10.5%, 10.9% and 60% are expected to report only 10 and 60: fractions are
    // cut off, not rounded, and a repeated value is not reported again. speaker_4 is numbered 0
    // and speaker_2 is numbered 1 by first appearance; n/a gives no confidence and −0.25 gives
    // −250 thousandths.
    standIn("sherpa-onnx-offline-speaker-diarization",
            "error progress 10.5%\nerror progress 10.9%\nerror progress 60%\n"
            "print 0.000 -- 2.500 speaker_4 confidence=0.7\n"
            "print 3.000 -- 15.000 speaker_2 confidence=n/a\n"
            "print 15.500 -- 16.200 speaker_2 confidence=-0.25\n");
    // There is one embedding line per turn. The 2.5 s and 12 s turns become the centres (1, 0) and
    // (0, 1). The 0.7 s turn's (0.9, 0.2) lies closer to (1, 0), so it moves from speaker 1 to
    // speaker 0.
    standIn("kavri-speaker-embed", "print 1 0\nprint 0 1\nprint 0.9 0.2\n");
    std::vector<std::int64_t> reported;
    const auto result = sherpa.identifySpeakers(audio, token, [&](const EngineProgress& report) {
        reported.push_back(report.completed());
    });
    EXPECT_EQ(reported, (std::vector<std::int64_t>{10, 60}));
    EXPECT_EQ(result.turns, (std::vector<SpeakerTurnSpan>{
                                {0, 2500, 0, 700}, {3000, 15000, 1, {}}, {15500, 16200, 0, -250}}));
    EXPECT_EQ(argumentsOf("sherpa-onnx-offline-speaker-diarization").size(), 12U);
    // A cpuOnly GPU policy is expected to give the embedder --provider=cpu as its fourth argument.
    EXPECT_EQ(argumentsOf("kavri-speaker-embed").at(3), "--provider=cpu");
    EXPECT_EQ(leftWorkspaces(), 0U);

    standIn("sherpa-onnx-offline-speaker-diarization", "out-hex c3\nexit 0\n");
    // Output written with out-hex under a zero exit is refused with PrivateBetaOperationError, and
    // a nonzero exit becomes ProgramFailed. Neither leaves a workspace behind.
    EXPECT_THROW(sherpa.identifySpeakers(audio, token, {}), PrivateBetaOperationError);
    standIn("sherpa-onnx-offline-speaker-diarization", "exit 4\n");
    EXPECT_THROW(sherpa.identifySpeakers(audio, token, {}), ProgramFailed);
    EXPECT_EQ(leftWorkspaces(), 0U);
}

TEST_F(SpeakerStandInProgramLongTest, NemotronReadsRttmAndFallsBackOnAFailedRun) {
    ModelCatalog::Entry entry;
    entry.backendID = std::string(ModelCatalog::nemotronSpeakersBackendID);
    entry.files = {testing::speakerModelFile("diarizer.nemo", FileRole::diarization)};
    entry.speakerLimit =
        ModelCatalog::SpeakerLimit{8, std::string(ModelCatalog::speakersBackendID)};
    auto fallback =
        std::make_shared<testing::FakeSpeakerEngine>(std::string(ModelCatalog::speakersBackendID));
    NemotronSpeakerIdentificationEngine nemotron(
        testing::installedSpeakerPackage(scratch / "models", entry), fallback, locator, runner,
        GpuPolicy([] { return std::optional<std::uint64_t>(1ULL << 40); }, {}, {}, std::nullopt,
                  std::nullopt, "nemo-speech.cpp"));
    // RTTM lines give a start and a duration in seconds: 0.50 + 2.25 makes 500 to 2750 ms and 3.00
    // + 1.00 makes 3000 to 4000 ms. spk_a and spk_b are numbered 0 and 1, with no confidence.
    standIn("nemo-speech",
            "print SPEAKER rec 1 0.50 2.25 <NA> <NA> spk_a <NA> <NA>\n"
            "print SPEAKER rec 1 3.00 1.00 <NA> <NA> spk_b <NA> <NA>\n");
    const auto result = nemotron.identifySpeakers(audio, token, {});
    EXPECT_EQ(result.turns,
              (std::vector<SpeakerTurnSpan>{{500, 2750, 0, {}}, {3000, 4000, 1, {}}}));
    EXPECT_EQ(argumentsOf("nemo-speech").at(0), "diarize");

    standIn("nemo-speech", "out-hex 53504541ff\n");
    EXPECT_THROW(nemotron.identifySpeakers(audio, token, {}), NemotronOutputUnreadable);
    // A run killed by SEGV does not throw: the answer is the fallback engine's. Its run count of 1
    // shows that the unreadable-output case did not reach the fallback.
    standIn("nemo-speech", "raise SEGV\n");
    EXPECT_EQ(nemotron.identifySpeakers(audio, token, {}).provenance, fallback->own);
    EXPECT_EQ(fallback->runs, 1);
    EXPECT_EQ(leftWorkspaces(), 0U);
}

}  // namespace
}  // namespace kavri
