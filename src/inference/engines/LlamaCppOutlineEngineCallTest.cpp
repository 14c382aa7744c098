// Whole notes calls of the llama.cpp engine: over an in-process runner that plays both programs,
// and over the stand-in engine program, which records each command line.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "inference/engines/LlamaCppOutlineEngine.hpp"
#include "inference/runtime/SystemRuntimeProcessRunner.hpp"
#include "platform/errors/CancellationError.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"
#include "rules/notes/NotesFixtures.hpp"

namespace kavri::llamacppoutlineenginecalltest {

using testing::ScratchFolder;
using testing::thrownCase;
using Arguments = std::vector<std::string>;

const std::string goodNotes = "# Title\n## Summary\n- at 00:00:00 it began";
const std::string revision(LlamaCppOutlineEngine::engineRevision);

// What llama-tokenize prints for the text when every byte is one token.
std::string bytewiseTokens(std::string_view text) {
    // Each byte becomes a line of its value and the byte itself, then the total. For example, "Hi"
    // gives "   72 -> 'H'", then "   105 -> 'i'", then "Total number of tokens: 2". The cast to
    // unsigned char keeps bytes above 127 printed as 128 to 255 instead of negative numbers.
    std::string output;
    for (const char byte : text) {
        output += "   " + std::to_string(static_cast<unsigned char>(byte)) + " -> '" + byte + "'\n";
    }
    return output + "Total number of tokens: " + std::to_string(text.size()) + "\n";
}

std::string fileText(const std::filesystem::path& file) {
    // The file is opened in binary mode, so line feeds and other bytes come back exactly as
    // written. Tests compare these texts with what the engine built byte for byte.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void putFile(const std::filesystem::path& file, const std::string& bytes) {
    // Truncation replaces any earlier content, so rewriting a file with shorter bytes leaves none
    // of the old bytes behind.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

bool holds(const Arguments& arguments, std::string_view wanted) {
    return std::find(arguments.begin(), arguments.end(), wanted) != arguments.end();
}

// Returns an empty string when the option is absent or is the last argument. For example,
// {"--temp", "0.2"} with "--temp" gives "0.2".
std::string argumentAfter(const Arguments& arguments, std::string_view option) {
    const auto found = std::find(arguments.begin(), arguments.end(), option);
    return found == arguments.end() || found + 1 == arguments.end() ? "" : *(found + 1);
}

// Plays both programs in process: the tokenizer counts one token per byte of its file, the
// completion program answers from a script. Notes what each run saw.
struct NotesPlayingRunner final : RuntimeProcessRunning {
    // What one completion run saw, read from the workspace while the run was being played.
    struct Completion {
        Arguments arguments;
        std::string system;
        std::string prompt;
        std::optional<std::string> chatTemplate;
        // Whether the tokenizer's measure.txt was still in the workspace when the completion
        // program ran.
        bool measureFileLeft = false;
    };

    std::filesystem::path root;
    // Scripted outcomes, one per completion run in order. at() throws if a test plays more
    // completions than it scripted.
    std::vector<RuntimeProcessOutcome> answers;
    // The text of every tokenizer run, in the order the engine counted them.
    std::vector<std::string> measured;
    std::vector<Completion> completions;
    // When set, every tokenizer run returns this outcome instead of the bytewise count.
    std::optional<RuntimeProcessOutcome> tokenizerOutcome;
    // Called before a run is played; may throw or cancel.
    std::function<void(const Arguments&)> beforeRun;

    RuntimeProcessOutcome run(const std::filesystem::path&, const Arguments& arguments,
                              const std::filesystem::path& workspace,
                              const std::shared_ptr<TranscriptionCancellation>&, double limit,
                              const LineAction& errorLine, const LineAction& outputLine) override {
        // Every run played here must carry a limit of 1800 and no line callbacks.
        EXPECT_EQ(limit, 1800);
        EXPECT_FALSE(errorLine);
        EXPECT_FALSE(outputLine);
        if (beforeRun) beforeRun(arguments);
        // Tokenizer runs are told apart by --show-count. Their text is whatever file follows
        // --file.
        if (holds(arguments, "--show-count")) {
            const auto text = fileText(argumentAfter(arguments, "--file"));
            measured.push_back(text);
            if (tokenizerOutcome) return *tokenizerOutcome;
            return {0, bytewiseTokens(text), false};
        }
        // The input files are read at play time because the engine removes its workspace once the
        // call ends.
        Completion seen{arguments, fileText(workspace / "system.txt"),
                        fileText(workspace / "prompt.txt"), std::nullopt,
                        std::filesystem::exists(workspace / "measure.txt")};
        if (std::filesystem::exists(workspace / "chat-template.jinja")) {
            seen.chatTemplate = fileText(workspace / "chat-template.jinja");
        }
        completions.push_back(std::move(seen));
        // The first completion gets answers[0], a retry gets answers[1], and so on.
        return answers.at(completions.size() - 1);
    }
    std::filesystem::path workspaceRoot() const override { return root; }
};

// Hands back the same program for any name and records each request as "name@revision", in order.
struct NotesLocator final : RuntimeLocating {
    std::filesystem::path program;
    // Mutable because executable() is const but still records every request.
    mutable std::vector<std::string> asked;
    std::filesystem::path executable(const std::string& named,
                                     const std::string& revision) const override {
        asked.push_back(named + "@" + revision);
        return program;
    }
};

// A GPU with room for any run; counts the GPU failures it is told of.
GpuPolicy roomyGpu(std::shared_ptr<int> failures = std::make_shared<int>(0)) {
    // Reports 64,000,000,000 bytes free. The failure lambda captures the shared counter by value,
    // so the caller can still read the count after the policy is moved into an engine.
    return GpuPolicy([] { return std::optional<std::uint64_t>(64'000'000'000ULL); }, {},
                     [failures] { ++*failures; }, std::nullopt, std::nullopt, "test-gpu");
}

std::vector<OutlineLine> spokenLines() {
    // Start and end are milliseconds: 2'000 is rendered as [00:00:02] in the prompt that the
    // direct-call test expects.
    return {{1, "S1", "We start now.", 0, 2'000}, {2, "S2", "Agreed.", 2'000, 3'000}};
}

class LlamaCppOutlineCallTest : public ::testing::Test {
  protected:
    // A notes package whose one file holds the bytes; with the chat template when given.
    InstalledModelPackage package(const std::string& modelBytes,
                                  std::optional<std::string> chatTemplate = "{{ messages }}") {
        // Builds a catalog entry whose one weights file carries the staged bytes' sha256 and size,
        // then installs it under the models folder.
        ModelCatalog::Entry entry;
        entry.backendID = "local:outlines/test";
        entry.chatTemplate = std::move(chatTemplate);
        // The file is staged in scratch first so its hash and size can be taken before it is
        // copied into the package.
        const auto staged = scratch / "model.gguf";
        putFile(staged, modelBytes);
        entry.files.push_back({"model.gguf", InstalledModelPackage::sha256(staged),
                               static_cast<std::int64_t>(modelBytes.size()),
                               ModelCatalog::FileRole::weights});
        InstalledModelPackage installed(models.path(), entry);
        std::filesystem::create_directories(installed.directory());
        // Overwriting is needed because one test may build several packages with the same entry in
        // the same models folder.
        std::filesystem::copy_file(staged, installed.directory() / "model.gguf",
                                   std::filesystem::copy_options::overwrite_existing);
        installed.writeManifest({});
        return installed;
    }

    // Every engine made here shares one locator and one played runner, so the recordings build up
    // across calls until a test clears them.
    LlamaCppOutlineEngine playedEngine(GpuPolicy gpu = GpuPolicy::cpuOnly(),
                                       std::optional<std::string> chatTemplate = "{{ messages }}") {
        return LlamaCppOutlineEngine(package("weights", std::move(chatTemplate)), locator, played,
                                     std::move(gpu));
    }

    // Progress reports from each call are appended to the reports member.
    GeneratedOutline generate(LlamaCppOutlineEngine& engine,
                              const OutlineRun& run = notesFixtures::run({"## Summary"})) {
        return engine.generate(spokenLines(), run, "en", token,
                               [this](const EngineProgress& report) { reports.push_back(report); });
    }

    // True when the engine left no per-call folder behind under the workspace root.
    bool workspacesGone() const { return std::filesystem::is_empty(workspaces.path()); }

    ScratchFolder scratch;
    ScratchFolder models;
    ScratchFolder workspaces;
    // The path is never started: the played runner answers every run itself.
    std::shared_ptr<NotesLocator> locator = [] {
        auto made = std::make_shared<NotesLocator>();
        made->program = "/nowhere/llama";
        return made;
    }();
    // This member relies on workspaces being declared, and so built, before it.
    std::shared_ptr<NotesPlayingRunner> played = [this] {
        auto made = std::make_shared<NotesPlayingRunner>();
        made->root = workspaces.path();
        return made;
    }();
    std::shared_ptr<TranscriptionCancellation> token =
        std::make_shared<TranscriptionCancellation>();
    std::vector<EngineProgress> reports;
};

TEST_F(LlamaCppOutlineCallTest, DirectCallCountsAsksAndMeasuresTheAnswer) {
    played->answers = {{0, goodNotes + "\n", false}};
    auto engine = playedEngine();
    // Provenance is available before any call and names the revision, the weights file and the
    // backend.
    EXPECT_EQ(engine.provenance().engineRevision, revision);
    EXPECT_EQ(engine.provenance().modelIdentity, "model.gguf");
    EXPECT_EQ(engine.provenance().backendID, "local:outlines/test");
    const auto notes = generate(engine);
    EXPECT_EQ(notes, (GeneratedOutline{goodNotes, false, TranscriptionEngineDevice::cpu, {}}));
    // The completion program is located before the tokenizer.
    EXPECT_EQ(locator->asked, (std::vector<std::string>{"llama-completion@" + revision,
                                                        "llama-tokenize@" + revision}));

    const auto run = notesFixtures::run({"## Summary"});
    ASSERT_EQ(played->completions.size(), 1u);
    const auto& asked = played->completions[0];
    EXPECT_EQ(asked.system, run.system());
    // The transcript lines are turned into "[hh:mm:ss] speaker: text" lines, followed by a blank
    // line and the instruction with the language filled in.
    EXPECT_EQ(asked.prompt,
              "Transcript:\n[00:00:00] S1: We start now.\n[00:00:02] S2: Agreed.\n\n"
              "Write notes in English.\n");
    EXPECT_EQ(asked.chatTemplate, "{{ messages }}");
    // The measure file is gone before the completion program starts.
    EXPECT_FALSE(asked.measureFileLeft);
    // The fixed texts, the transcript, the question's input, then the answer.
    ASSERT_EQ(played->measured.size(), 4u);
    // The first count covers the run's fixed texts joined around the transcript block. The second
    // count, the transcript, is not checked by content.
    EXPECT_EQ(played->measured[0],
              run.system() + "\n" + run.transcriptBlock() + "\n\n" + run.prompt());
    // The question's input is the system text, a line feed, then the prompt.
    EXPECT_EQ(played->measured[2], asked.system + "\n" + asked.prompt);
    // The answer is measured as received, with its trailing line feed, though the returned notes
    // drop it.
    EXPECT_EQ(played->measured[3], goodNotes + "\n");
    // Input counted byte for byte, the allowance and the template's share, to the next 1,024.
    const auto input = static_cast<std::int64_t>(played->measured[2].size());
    // For example, an input of 300 bytes gives 300 + 2048 + 512 = 2860. Adding 1023 gives 3883,
    // dividing by 1024 gives 3, and multiplying by 1024 gives a context of 3072.
    EXPECT_EQ(argumentAfter(asked.arguments, "--ctx-size"),
              std::to_string((input + 2048 + 512 + 1023) / 1024 * 1024));
    EXPECT_EQ(argumentAfter(asked.arguments, "--predict"), "2048");
    EXPECT_EQ(argumentAfter(asked.arguments, "--temp"), "0.2");
    // Two reports reach the callback, and the last one says one step of one is done.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].completed(), 1);
    EXPECT_EQ(reports[1].total(), 1);
    EXPECT_TRUE(workspacesGone());

    // Without a chat template no template file is written and no option given.
    played->completions.clear();
    auto plain = playedEngine(GpuPolicy::cpuOnly(), std::nullopt);
    generate(plain);
    ASSERT_EQ(played->completions.size(), 1u);
    EXPECT_FALSE(played->completions[0].chatTemplate);
    EXPECT_FALSE(holds(played->completions[0].arguments, "--chat-template-file"));
}

TEST_F(LlamaCppOutlineCallTest, AnAnswerOfTheWholeAllowanceIsCut) {
    // A run allowing 40 tokens; every byte is one token.
    const auto run = [](std::int64_t maxTokens) {
        // A run like the fixture's, with an instruction lacking the language and an allowance of
        // maxTokens.
        return OutlineRun("kavri.meeting", "Meeting notes", "Write notes.\n", "m", "You write.",
                          "Transcript:\n{{transcript}}", {"## Summary"}, maxTokens,
                          notesFixtures::settings);
    };
    // With bytewise counting, these 40 bytes are 40 tokens.
    const std::string exact = goodNotes.substr(0, 40);  // still ends inside the summary
    struct Case {
        std::string answer;
        std::int64_t maxTokens;
        std::vector<std::string> failures;
    };
    // The rows show that an answer is cut when its tokens reach the allowance: 40 of 40 is cut, 40
    // of 41 is kept, and 41 of 40 is cut. Each cut adds one more completion run.
    const std::vector<Case> table = {
        {exact, 40, {"cut"}},
        {exact, 41, {}},
        {exact + "x", 40, {"cut"}},
    };
    for (const auto& each : table) {
        SCOPED_TRACE(each.answer + " of " + std::to_string(each.maxTokens));
        played->completions.clear();
        // The retry answer is 30 bytes, below either allowance, so only the first attempt's
        // failure is reported.
        played->answers = {{0, each.answer, false}, {0, each.answer.substr(0, 30), false}};
        auto engine = playedEngine();
        const auto notes = generate(engine, run(each.maxTokens));
        EXPECT_EQ(notes.failures, each.failures);
        EXPECT_EQ(played->completions.size(), each.failures.size() + 1);
    }

    // An empty answer is neither measured nor cut: it is asked again for its missing heading.
    played->completions.clear();
    // Counts are cleared so that the checks below see only this call's tokenizer texts.
    played->measured.clear();
    played->answers = {{0, "", false}, {0, goodNotes, false}};
    auto engine = playedEngine();
    // The missing heading is reported even though the retry's answer is good.
    EXPECT_EQ(generate(engine).failures, std::vector<std::string>{"no leading heading"});
    EXPECT_EQ(std::count(played->measured.begin(), played->measured.end(), ""), 0);
    EXPECT_EQ(played->measured.size(), 5u);  // fixed, transcript, two inputs, one answer
}

TEST_F(LlamaCppOutlineCallTest, DeviceTellsWhereTheRunsWent) {
    struct Case {
        std::string name;
        bool gpu;
        std::vector<std::int32_t> statuses;
        TranscriptionEngineDevice device;
        int gpuFailures;
    };
    const std::vector<Case> table = {
        {"all on the CPU", false, {0}, TranscriptionEngineDevice::cpu, 0},
        {"all on the GPU", true, {0}, TranscriptionEngineDevice::gpu, 0},
        // A cut first answer on the GPU, then a GPU failure taken over by the CPU.
        {"mixed", true, {0, 1, 0}, TranscriptionEngineDevice::gpuThenCpu, 1},
    };
    for (const auto& each : table) {
        SCOPED_TRACE(each.name);
        played->completions.clear();
        played->answers.clear();
        for (const auto status : each.statuses)
            played->answers.push_back({status, goodNotes, false});
        const auto failures = std::make_shared<int>(0);
        auto engine = playedEngine(each.gpu ? roomyGpu(failures) : GpuPolicy::cpuOnly());
        auto run = notesFixtures::run({"## Summary"});
        // The mixed row needs a cut first answer. An allowance of exactly goodNotes' byte count
        // makes an answer of goodNotes reach it.
        if (each.statuses.size() > 1) {
            // The first answer is cut off by its allowance, so a second is asked.
            run = OutlineRun("kavri.meeting", "Meeting notes", "Write notes.\n", "m", "You write.",
                             "Transcript:\n{{transcript}}", {"## Summary"},
                             static_cast<std::int64_t>(goodNotes.size()), notesFixtures::settings);
        }
        const auto notes = generate(engine, run);
        EXPECT_EQ(notes.device, each.device);
        // Only the nonzero status counts as a GPU failure. The cut answer does not.
        EXPECT_EQ(*failures, each.gpuFailures);
        ASSERT_EQ(played->completions.size(), each.statuses.size());
        for (std::size_t index = 0; index < each.statuses.size(); ++index) {
            // A run goes to the CPU when there is no GPU or the run before it failed. For the
            // mixed row, statuses {0, 1, 0} give GPU, GPU and CPU. CPU command lines end in "none"
            // and GPU ones in "off".
            const bool cpuRun = !each.gpu || (index > 0 && each.statuses[index - 1] != 0);
            EXPECT_EQ(played->completions[index].arguments.back(), cpuRun ? "none" : "off");
        }
    }
}

TEST_F(LlamaCppOutlineCallTest, FailuresEndTheCallAndRemoveTheWorkspace) {
    // The tokenizer ends badly, or prints a total that does not match its tokens.
    played->tokenizerOutcome = RuntimeProcessOutcome{3, "", false};
    auto engine = playedEngine();
    try {
        generate(engine);
        ADD_FAILURE() << "a failed count went unnoticed";
    } catch (const ProgramFailed& failed) {
        EXPECT_EQ(failed, ProgramFailed("the notes tokenizer", 3, false));
    }
    EXPECT_TRUE(workspacesGone());
    // A total of one token with no token lines is rejected as an invalid value.
    played->tokenizerOutcome = RuntimeProcessOutcome{0, "Total number of tokens: 1\n", false};
    EXPECT_EQ(thrownCase<PrivateBetaOperationError>([&] { generate(engine); }),
              PrivateBetaOperationError::Case::invalidValue);
    EXPECT_TRUE(workspacesGone());
    played->tokenizerOutcome.reset();

    // The completion program fails on the CPU.
    played->answers = {{2, "", false}};
    try {
        generate(engine);
        ADD_FAILURE() << "a failed question went unnoticed";
    } catch (const ProgramFailed& failed) {
        EXPECT_EQ(failed, ProgramFailed("notes", 2, false));
    }
    EXPECT_TRUE(workspacesGone());

    // Cancelled while the transcript is counted: no question is asked.
    played->completions.clear();
    played->measured.clear();
    played->answers = {{0, goodNotes, false}};
    // beforeRun runs before the count is recorded, so one recorded text means the transcript count
    // is about to be played. The played runner ignores the token, so the engine itself must notice
    // it afterwards.
    played->beforeRun = [this](const Arguments&) {
        if (played->measured.size() == 1) token->cancel();
    };
    EXPECT_THROW(generate(engine), CancellationError);
    EXPECT_TRUE(played->completions.empty());
    EXPECT_TRUE(workspacesGone());
    played->beforeRun = nullptr;

    // A program the locator refuses, or a model file that fails its check: no workspace.
    const auto failingLocator = std::make_shared<NotesLocator>();
    // A locator that throws for any program name.
    struct Refusing final : RuntimeLocating {
        std::filesystem::path executable(const std::string&, const std::string&) const override {
            throw PrivateBetaOperationError::invalidValue();
        }
    };
    LlamaCppOutlineEngine unlocated(package("weights"), std::make_shared<Refusing>(), played,
                                    GpuPolicy::cpuOnly());
    // An engine whose programs cannot be located reports itself as failed instead of throwing on
    // construction.
    EXPECT_EQ(unlocated.availability(), TranscriptionEngineAvailability::failed);
    EXPECT_THROW(generate(unlocated), PrivateBetaOperationError);
    auto tampered = playedEngine();
    // Replacing the installed weights makes them differ from the recorded sha256, so the call must
    // throw before any tokenizer run.
    putFile(tampered.local().model.directory() / "model.gguf", "other weights");
    played->measured.clear();
    EXPECT_ANY_THROW(generate(tampered));
    EXPECT_TRUE(played->measured.empty());
    EXPECT_TRUE(workspacesGone());
}

// The stand-in engine program in both programs' places: it counts bytes as the tokenizer, prints
// notes as the completion program, and appends every command line to a file.
class LlamaCppOutlineStandInLongTest : public LlamaCppOutlineCallTest {
  protected:
    LlamaCppOutlineEngine standInEngine(GpuPolicy gpu) {
        const auto scenario = scratch / "scenario.txt";
        putFile(scenario, "log-args " + runsFile().string() +
                              "\nwith-arg --show-count tokenize\n"
                              "with-arg --show-count exit 0\n"
                              "print # Title\nprint ## Summary\nprint - at 00:00:00 it began\n");
        locator->program = ownProgramFolder() / "kavri-test-engine";
        PosixRuntimeProcessStarter::Settings settings;
        auto runner = std::make_shared<SystemRuntimeProcessRunner>(
            children, std::nullopt, std::make_shared<PosixRuntimeProcessStarter>(settings),
            workspaces.path(),
            RuntimeEnvironment{{"KAVRI_TEST_ENGINE_SCENARIO", scenario.string()}});
        return LlamaCppOutlineEngine(package("weights"), locator, runner, std::move(gpu));
    }

    std::filesystem::path runsFile() const { return scratch / "runs.txt"; }

    // Every run's arguments (the program itself left out), in order.
    std::vector<Arguments> runs() const {
        // A "run" line starts a new command line and each "arg " line adds one argument to it.
        // Other lines are skipped.
        std::vector<Arguments> all;
        std::ifstream in(runsFile());
        for (std::string line; std::getline(in, line);) {
            if (line == "run") {
                all.emplace_back();
            } else if (line.starts_with("arg ")) {
                all.back().push_back(line.substr(4));
            }
        }
        // The first recorded argument of each run is dropped.
        for (auto& each : all) each.erase(each.begin());
        return all;
    }

    // The child-process record file, kept in scratch.
    RuntimeChildren children{scratch / "children.txt"};
};

TEST_F(LlamaCppOutlineStandInLongTest, CommandLinesOfTheTokenizerAndBothSides) {
    // Each setting below shows up in the expected completion line: temperature, top_k, the two
    // stop texts and repeat_penalty. The seed does not.
    const std::string settings =
        R"({"checks":{"commentary":[]},"values":{"unknownLanguage":"?","unknownSpeakers":"?"},)"
        R"("top_k":40,"stop":["</notes>","User:"],"seed":7,"temperature":0.7,)"
        R"("repeat_penalty":true})";
    const auto run = notesFixtures::run({"## Summary"}, settings);
    for (const bool gpu : {false, true}) {
        SCOPED_TRACE(gpu ? "GPU" : "CPU");
        std::filesystem::remove(runsFile());
        auto engine = standInEngine(gpu ? roomyGpu() : GpuPolicy::cpuOnly());
        const auto notes = generate(engine, run);
        EXPECT_EQ(notes.markdown, goodNotes);
        EXPECT_EQ(notes.device,
                  gpu ? TranscriptionEngineDevice::gpu : TranscriptionEngineDevice::cpu);
        EXPECT_TRUE(workspacesGone());

        const auto all = runs();
        ASSERT_EQ(all.size(), 5u);  // fixed texts, transcript, question input, answer, answer
        const auto model = (engine.local().model.directory() / "model.gguf").string();
        // The workspace is taken from the first count's --file and must sit directly under the
        // workspace root.
        const auto workspace = std::filesystem::path(argumentAfter(all[0], "--file")).parent_path();
        EXPECT_EQ(workspace.parent_path(), workspaces.path());
        const Arguments tokenizer = {
            "--model",  model,         "--file",       (workspace / "measure.txt").string(),
            "--no-bos", "--no-escape", "--show-count", "--log-disable",
            "--offline"};
        // Runs 0, 1, 2 and 4 are counts, with the same command line each time because every count
        // reuses measure.txt. Run 3 is the completion.
        for (const std::size_t index : {0u, 1u, 2u, 4u}) EXPECT_EQ(all[index], tokenizer);
        // The question's input: system text, one line feed and the prompt, one token per byte.
        const auto input = static_cast<std::int64_t>(
            run.system().size() + 1 +
            std::string("Transcript:\n[00:00:00] S1: We start now.\n[00:00:02] S2: Agreed.\n\n"
                        "Write notes in English.\n")
                .size());
        // The same line is used on both devices. The CPU line only gains --n-gpu-layers 0 and
        // --device none at its end.
        Arguments completion = {"--model",
                                model,
                                "--jinja",
                                "--single-turn",
                                "--reasoning",
                                "off",
                                "--chat-template-file",
                                (workspace / "chat-template.jinja").string(),
                                "--system-prompt-file",
                                (workspace / "system.txt").string(),
                                "--file",
                                (workspace / "prompt.txt").string(),
                                "--ctx-size",
                                std::to_string((input + 2048 + 512 + 1023) / 1024 * 1024),
                                "--predict",
                                "2048",
                                "--flash-attn",
                                "on",
                                "--cache-type-k",
                                "q8_0",
                                "--cache-type-v",
                                "q8_0",
                                "--temp",
                                "0.7",
                                "--top-k",
                                "40",
                                "--repeat-penalty",
                                "1.0",
                                "--reverse-prompt",
                                "</notes>",
                                "--reverse-prompt",
                                "User:",
                                "--no-display-prompt",
                                "--simple-io",
                                "--no-warmup",
                                "--offline",
                                "--color",
                                "off"};
        if (!gpu) {
            for (const char* part : {"--n-gpu-layers", "0", "--device", "none"}) {
                completion.emplace_back(part);
            }
        }
        EXPECT_EQ(all[3], completion);
    }
}

TEST_F(LlamaCppOutlineStandInLongTest, AStopTextHoldingAZeroByteCannotBeAnArgument) {
    // The JSON escape puts a zero byte inside the stop text. A command-line argument cannot carry
    // a zero byte.
    const std::string settings =
        R"({"checks":{"commentary":[]},"values":{"unknownLanguage":"?","unknownSpeakers":"?"},)"
        R"("stop":["end\u0000here"]})";
    auto engine = standInEngine(GpuPolicy::cpuOnly());
    // The engine rejects the stop text as an invalid value instead of passing it to the completion
    // program.
    EXPECT_EQ(thrownCase<PrivateBetaOperationError>(
                  [&] { generate(engine, notesFixtures::run({"## Summary"}, settings)); }),
              PrivateBetaOperationError::Case::invalidValue);
    // The counts ran; the completion program never started.
    const auto all = runs();
    // Only the three counts before the question ran.
    EXPECT_EQ(all.size(), 3u);
    for (const auto& each : all) EXPECT_TRUE(holds(each, "--show-count"));
    EXPECT_TRUE(workspacesGone());
}

}  // namespace kavri::llamacppoutlineenginecalltest
