/*
 * Tests the GPU word check from its smallest parts up to whole runs. They cover WAV parsing, word
 * splitting, word distance, one pair's check with scripted engines, the choice of pending pairs
 * from a catalog and per-engine policies, the clip handling of run, and two long runs through the
 * system runner and the accelerator selection store. The fixtures build on each other:
 * GpuWordCheckPairsTest makes a GpuWordCheck whose hosts read the shared policies map and share a
 * runner that fails every run; GpuWordCheckRunTest adds the clip package; GpuWordCheckLongTest
 * swaps in a real runner and a policy from the store. Every fixture installs packages into one
 * scratch models folder per test.
 */
#include "inference/runtime/GpuWordCheck.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

#include "inference/engines/MlxParakeetEngine.hpp"
#include "inference/engines/WhisperCppEngine.hpp"
#include "inference/engines/testing/SpeakerEngineFixture.hpp"
#include "inference/engines/testing/WhisperTestModel.hpp"
#include "inference/runtime/AcceleratorSelectionStore.hpp"
#include "inference/runtime/BundledRuntime.hpp"
#include "inference/runtime/RuntimeChildren.hpp"
#include "inference/runtime/RuntimeProcessStarting.hpp"
#include "inference/runtime/SystemRuntimeProcessRunner.hpp"
#include "inference/score/testing/ListedProbe.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/testing/EngineCache.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "rules/transcript/Pcm16Wav.hpp"

namespace kavri::GpuWordCheckTest {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::ScratchFolder;
using Kind = GpuWordCheck::Outcome::Kind;
using Words = GpuWordCheck::Words;
using Bytes = std::vector<std::uint8_t>;

// ---- WAV files

void putLittleEndian(Bytes& out, std::uint64_t value, int width) {
    // Appends the low width bytes of value, least significant first; for example, 16000 with width
    // 4 appends 0x80, 0x3E, 0, 0.
    for (int index = 0; index < width; ++index)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * index)));
}

// One chunk as riff writes it. declaredSize replaces the size field, so a test can claim more
// bytes than body holds. padded set to false leaves out the pad byte that would follow an
// odd-sized body.
struct Chunk {
    std::string id;
    Bytes body;
    std::optional<std::uint32_t> declaredSize{};
    bool padded = true;
};

// The defaults give the clip's own format: tag 1 (integer PCM), one channel, 16,000 per second, 16
// bits. size resizes the finished body, so 14 cuts off the bits field and 18 appends two zero
// bytes.
Bytes fmtBody(std::uint64_t tag = 1, std::uint64_t channels = 1, std::uint64_t rate = 16000,
              std::uint64_t bits = 16, std::size_t size = 16) {
    Bytes body;
    putLittleEndian(body, tag, 2);
    putLittleEndian(body, channels, 2);
    putLittleEndian(body, rate, 4);
    putLittleEndian(body, 12345, 4);  // byte rate, not looked at
    putLittleEndian(body, 7, 2);      // block alignment, not looked at
    putLittleEndian(body, bits, 2);
    body.resize(size, 0);
    return body;
}

// riffId and wave are parameters so that a case can spoil either the RIFF or the WAVE tag.
Bytes riff(const std::vector<Chunk>& chunks, std::string_view riffId = "RIFF",
           std::string_view wave = "WAVE") {
    Bytes out(riffId.begin(), riffId.end());
    // The overall size field stays zero; the "plain" case still expects its samples, so pcm
    // accepts a file whose RIFF size is zero.
    putLittleEndian(out, 0, 4);
    out.insert(out.end(), wave.begin(), wave.end());
    for (const auto& chunk : chunks) {
        out.insert(out.end(), chunk.id.begin(), chunk.id.end());
        putLittleEndian(
            out, chunk.declaredSize.value_or(static_cast<std::uint32_t>(chunk.body.size())), 4);
        out.insert(out.end(), chunk.body.begin(), chunk.body.end());
        // RIFF pads each odd body to an even length; the pad byte is counted in neither the
        // declared size nor the body.
        if (chunk.padded && chunk.body.size() % 2 == 1) out.push_back(0);
    }
    return out;
}

// Each case hands bytes to pcm and expects either the data chunk's body unchanged or nothing. The
// cases pin down that the format chunk must come before the data chunk, that chunks of any other
// id are skipped along with their pad bytes, and that a size reaching past the end is refused.
TEST(GpuWordCheckTest, WavTable) {
    const Bytes samples = {1, 2, 3, 4};
    const Chunk format{"fmt ", fmtBody()};
    const Chunk data{"data", samples};
    // name is streamed with each failure, so a failing row can be found among the 23 cases.
    const struct {
        const char* name;
        Bytes file;
        std::optional<Bytes> expected;
    } cases[] = {
        {"plain", riff({format, data}), samples},
        {"the 44-byte header of the rules", pcm16Wav(samples), samples},
        {"a longer format chunk", riff({{"fmt ", fmtBody(1, 1, 16000, 16, 18)}, data}), samples},
        {"another chunk between", riff({format, {"LIST", {9, 9, 9, 9}}, data}), samples},
        {"an odd chunk and its pad byte", riff({format, {"LIST", {9, 9, 9}}, data}), samples},
        {"odd samples", riff({format, {"data", {5, 6, 7}}}), Bytes{5, 6, 7}},
        {"a chunk before the format", riff({{"junk", {0}}, format, data}), samples},
        {"data before the format", riff({data, format}), std::nullopt},
        {"empty data", riff({format, {"data", {}}}), std::nullopt},
        {"stereo", riff({{"fmt ", fmtBody(1, 2)}, data}), std::nullopt},
        {"8-bit", riff({{"fmt ", fmtBody(1, 1, 16000, 8)}, data}), std::nullopt},
        {"44,100 Hz", riff({{"fmt ", fmtBody(1, 1, 44100)}, data}), std::nullopt},
        {"floating point", riff({{"fmt ", fmtBody(3)}, data}), std::nullopt},
        {"a short format chunk", riff({{"fmt ", fmtBody(1, 1, 16000, 16, 14)}, data}),
         std::nullopt},
        {"data past the end", riff({format, {"data", samples, 5}}), std::nullopt},
        {"a size of 4 GiB", riff({format, {"data", samples, 0xFFFFFFFF}}), std::nullopt},
        {"no data chunk", riff({format}), std::nullopt},
        {"a missing pad byte", riff({format, {"LIST", {9}, std::nullopt, false}}), std::nullopt},
        {"a format chunk alone in 20 bytes", riff({{"fmt ", {}, 0}}), std::nullopt},
        {"shorter than 20 bytes", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'd'},
         std::nullopt},
        {"not RIFF", riff({format, data}, "RIFX"), std::nullopt},
        {"not WAVE", riff({format, data}, "RIFF", "AVI "), std::nullopt},
        {"empty", Bytes{}, std::nullopt},
    };
    // pcm is static, so the table needs no GpuWordCheck object and no files on disk.
    for (const auto& c : cases) {
        EXPECT_EQ(GpuWordCheck::pcm(c.file), c.expected) << c.name;
    }
}

// ---- words and distance

TEST(GpuWordCheckTest, WordsTable) {
    const std::pair<std::string, Words> cases[] = {
        {"Hello, World!", {"hello", "world"}},
        {"We met in 2026.", {"we", "met", "in", "2026"}},
        {"Don't", {"don", "t"}},
        {"don\u2019t well-known", {"don", "t", "well", "known"}},
        {"\u00C9COLE  STRASSE\tStra\u00DFe", {"\u00E9cole", "strasse", "stra\u00DFe"}},
        // A combining accent stays in its character, and so in its word.
        {"Cafe\u0301 x\u2014y", {"cafe\u0301", "x", "y"}},
        {"\u00BD price, \u4E09\u4E2A", {"\u00BD", "price", "\u4E09\u4E2A"}},
        {"\u0130", {"i\u0307"}},
        {" ,.!? ", {}},
        {"", {}},
        {"a\xFF"
         "b",
         {"a", "b"}},
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(GpuWordCheck::words(text), words) << text;

    // The first segment ends in "there." and the next begins with "My". Because segment texts are
    // joined with a space, adjacent segments never merge into one word.
    TranscriptionEngineResult result;
    result.segments = {PrivateBetaTranscriptSegment(0, 10, "Hello there.", {}),
                       PrivateBetaTranscriptSegment(10, 20, "My friend", {}),
                       PrivateBetaTranscriptSegment(20, 30, "ab", {})};
    EXPECT_EQ(GpuWordCheck::words(result), (Words{"hello", "there", "my", "friend", "ab"}));
    // A result with no segments gives no words; check treats this as the CPU hearing nothing.
    EXPECT_TRUE(GpuWordCheck::words(TranscriptionEngineResult{}).empty());
}

// Edit distance over whole words. kitten against sitting costs 3: two substitutions and one
// insertion. "b c a" against "a b c" costs 2: one insertion at the front and one deletion at the
// end.
TEST(GpuWordCheckTest, DistanceTable) {
    const struct {
        Words first, second;
        std::size_t distance;
    } cases[] = {
        {{}, {}, 0},
        {{"a", "b"}, {"a", "b"}, 0},
        {{"a", "b", "c"}, {}, 3},
        {{}, {"a", "b", "c", "d", "e"}, 5},
        {{"a", "b", "c"}, {"a", "x", "c"}, 1},
        {{"a", "b", "c"}, {"a", "c"}, 1},
        {{"a", "c"}, {"a", "b", "c"}, 1},
        {{"k", "i", "t", "t", "e", "n"}, {"s", "i", "t", "t", "i", "n", "g"}, 3},
        {{"b", "c", "a"}, {"a", "b", "c"}, 2},
    };
    // Each pair is checked in both orders, so distance must come out the same whichever list comes
    // first.
    for (const auto& c : cases) {
        EXPECT_EQ(GpuWordCheck::distance(c.first, c.second), c.distance);
        EXPECT_EQ(GpuWordCheck::distance(c.second, c.first), c.distance);
    }
}

// ---- one pair's check

// Answers each transcription with its words as one line, or throws.
class ScriptedEngine final : public TranscriptionEngine {
  public:
    // When this is empty (nullopt), transcribe throws, which counts as a run that did not finish.
    // An empty list returns a result with no segments.
    std::optional<Words> heard;
    // Counts every call to transcribe, including calls that throw; the ordering test reads it.
    int calls = 0;

    TranscriptProvenance provenance() const override { return {}; }
    TranscriptionEngineAvailability availability() const override {
        return TranscriptionEngineAvailability::installed;
    }
    TranscriptionEngineResult transcribe(std::span<const std::uint8_t>, std::string_view language,
                                         const std::shared_ptr<TranscriptionCancellation>&,
                                         const EngineProgressCallback&) override {
        ++calls;
        // Every run of a pair must be asked for English, the language of the check's clip.
        EXPECT_EQ(language, "en");
        // The message appears in the log line of a failed run, inside the parentheses of "did not
        // finish (...)".
        if (!heard) throw std::runtime_error("the program ended early");
        TranscriptionEngineResult result;
        std::string text;
        for (const auto& word : *heard) text += (text.empty() ? "" : " ") + word;
        // When no words are heard, no segment is added at all, not even an empty one.
        if (!text.empty()) result.segments.emplace_back(0, 1000, text, std::vector<std::int64_t>{});
        return result;
    }
};

// Gives count words, "word0" up to "word<count-1>". The first changed of them are renamed
// "other<i>" instead. For example, (3, 1) gives other0, word1, word2, which is a distance of 1
// from numberedWords(3).
Words numberedWords(std::size_t count, std::size_t changed = 0) {
    Words words;
    for (std::size_t index = 0; index < count; ++index) {
        words.push_back((index < changed ? "other" : "word") + std::to_string(index));
    }
    return words;
}

// A policy with free GPU memory whose word check is still needed and notes each verdict.
struct NotedPolicy {
    // The verdict recorder captures this shared pointer. Each Pair holds its own copy of the
    // policy, and every copy still pushes into this one vector.
    std::shared_ptr<std::vector<bool>> verdicts = std::make_shared<std::vector<bool>>();
    // The word check is named "whisper-cuda", and that name is what the log lines show, even
    // though the pair's engine is "whisper.cpp". Its needed callback always answers true.
    GpuPolicy policy = GpuPolicy(
        [] { return std::optional<std::uint64_t>(8'000'000'000ULL); }, {}, {}, std::nullopt,
        GpuPolicy::WordCheck{"whisper-cuda", [] { return true; },
                             [verdicts = verdicts](bool matched) { verdicts->push_back(matched); }},
        "whisper-cuda");
};

// The cutoff as traced: a distance of 10 between two 100-word lists still matches, while 11 does
// not. A GPU that hears nothing is 5 apart from a CPU that heard 5 words, so it gets a false
// verdict. A CPU that hears nothing records no verdict at all.
TEST(GpuWordCheckTest, VerdictsFollowTheWordDistance) {
    const struct {
        const char* name;
        Words gpu, cpu;
        std::optional<bool> verdict;
        std::string line;
    } cases[] = {
        {"equal",
         {"a", "b"},
         {"a", "b"},
         true,
         "whisper-cuda: 2 words on the GPU, 2 on the CPU, 0 apart"},
        {"10 in 100", numberedWords(100, 10), numberedWords(100), true,
         "whisper-cuda: 100 words on the GPU, 100 on the CPU, 10 apart"},
        {"11 in 100", numberedWords(100, 11), numberedWords(100), false,
         "whisper-cuda: 100 words on the GPU, 100 on the CPU, 11 apart"},
        {"the GPU hears nothing",
         {},
         numberedWords(5),
         false,
         "whisper-cuda: 0 words on the GPU, 5 on the CPU, 5 apart"},
        {"the CPU hears nothing",
         numberedWords(5),
         {},
         std::nullopt,
         "the CPU heard no words in the clip: whisper-cuda keeps no verdict"},
    };
    // Each case gets a fresh log and a fresh policy, so verdicts and lines from one case cannot
    // carry over into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        NotedPolicy noted;
        auto gpu = std::make_shared<ScriptedEngine>(), cpu = std::make_shared<ScriptedEngine>();
        gpu->heard = c.gpu;
        cpu->heard = c.cpu;
        // A models root that does not exist and empty hosts are enough here, because check runs
        // only the pair it is handed and consults neither the catalog nor the hosts.
        const GpuWordCheck check("/nowhere", {});
        // 32,000 zero bytes make one second of silent 16 kHz 16-bit audio; the scripted engines
        // ignore the samples.
        check.check({"whisper.cpp", gpu, cpu, noted.policy}, Bytes(32000),
                    std::make_shared<TranscriptionCancellation>());
        // The verdict list holds exactly one value when the case expects a verdict, and none
        // otherwise.
        EXPECT_EQ(*noted.verdicts, c.verdict ? std::vector<bool>{*c.verdict} : std::vector<bool>{});
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   "accelerators: the GPU word check of whisper-cuda begins",
                                   "accelerators: " + c.line}));
    }
}

// In the first call the GPU side throws. The CPU is never called, which shows that the GPU runs
// first and that a GPU failure ends the pair. In the second call the GPU succeeds and the CPU
// throws. Neither call records a verdict.
TEST(GpuWordCheckTest, AFailedRunRecordsNothingAndTheGpuRunsFirst) {
    CapturedLog log;
    NotedPolicy noted;
    auto gpu = std::make_shared<ScriptedEngine>(), cpu = std::make_shared<ScriptedEngine>();
    cpu->heard = Words{"a"};
    const GpuWordCheck check("/nowhere", {});
    const auto token = std::make_shared<TranscriptionCancellation>();
    check.check({"whisper.cpp", gpu, cpu, noted.policy}, Bytes(32000), token);
    // The GPU side was tried exactly once.
    EXPECT_EQ(gpu->calls, 1);
    // The CPU side was skipped after the GPU side failed.
    EXPECT_EQ(cpu->calls, 0);
    gpu->heard = Words{"a"};
    cpu->heard.reset();
    // Without a word check the lines name the engine.
    check.check({"whisper.cpp", gpu, cpu, GpuPolicy::cpuOnly()}, Bytes(32000), token);
    // The CPU runs after a GPU success, and its throw still ends the check without a verdict.
    EXPECT_EQ(cpu->calls, 1);
    EXPECT_TRUE(noted.verdicts->empty());
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "accelerators: the GPU word check of whisper-cuda begins",
                  "accelerators: the GPU word check of whisper-cuda did not finish (the program "
                  "ended early): no verdict",
                  "accelerators: the GPU word check of whisper.cpp begins",
                  "accelerators: the GPU word check of whisper.cpp did not finish (the program "
                  "ended early): no verdict"}));
}

// ---- pending pairs and the whole run

ModelCatalog::Entry routedEntry(const std::string& id, ModelCatalog::Runner runner) {
    // Builds a catalog entry that the parakeet backend routes for English to the given runner. The
    // single file is named after the last part of the id; for example, "local:test/whisper-a" gets
    // "whisper-a.bin".
    ModelCatalog::Entry entry;
    entry.backendID = id;
    entry.files = {testing::speakerModelFile(id.substr(id.rfind('/') + 1) + ".bin", std::nullopt)};
    entry.modelIdentity = id;
    entry.routing = ModelCatalog::Routing{.routedBy = std::string(ModelCatalog::parakeetBackendID),
                                          .languages = {"en"},
                                          .runner = runner};
    entry.lineTimes = ModelCatalog::LineTimes::wordAlignment("tiny");
    return entry;
}

// With the defaults, the policy needs a word check. Each field can take away one condition, and
// the table in APolicyThatNeedsNoCheckMakesNoPair changes them one at a time.
struct PolicySpec {
    std::optional<std::uint64_t> memory = 8'000'000'000ULL;
    bool failed = false;
    bool wordCheck = true;
    bool needed = true;
    // When this is set, policyOf returns the policy kept on the CPU for this reason.
    std::optional<std::string> cpuReason{};
    // When set, the policy gets a CUDA execution provider for sherpa-onnx transcription. The
    // sherpa-onnx package needs one before its GPU pair exists.
    bool provider = false;
};

GpuPolicy policyOf(const PolicySpec& spec, const std::string& module) {
    std::optional<SherpaExecutionProvider> provider;
    if (spec.provider) {
        // The provider exists only when a test asks for it.
        provider = SherpaExecutionProvider("cuda", {{SherpaWorkload::transcription, {1000, 1}}});
    }
    std::optional<GpuPolicy::WordCheck> wordCheck;
    if (spec.wordCheck) {
        // This word check has no verdict recorder, so these tests can see which pairs are pending
        // but never verdicts.
        wordCheck = GpuPolicy::WordCheck{module, [needed = spec.needed] { return needed; }, {}};
    }
    GpuPolicy policy([memory = spec.memory] { return memory; },
                     [failed = spec.failed] { return failed; }, {}, provider, wordCheck, module);
    // The CPU reason is applied last, on top of every other setting of the spec.
    return spec.cpuReason ? policy.keptOnCpu(*spec.cpuReason) : policy;
}

// Fails every run it is asked for, noting it.
struct RefusingRunner final : RuntimeProcessRunning {
    // Counts every program run requested; the pair and run tests expect it to stay at zero.
    int runs = 0;
    RuntimeProcessOutcome run(const fs::path&, const std::vector<std::string>&, const fs::path&,
                              const std::shared_ptr<TranscriptionCancellation>&, double,
                              const LineAction&, const LineAction&) override {
        ++runs;
        // Every run comes back as a failed outcome, so a test that wrongly started a program would
        // get no words from it.
        return {70, "", false};
    }
    fs::path workspaceRoot() const override { return "/nowhere"; }
};

class GpuWordCheckPairsTest : public ::testing::Test {
  protected:
    // The hosts callback builds one LocalEngineHost per engine name. Each host gets that name's
    // PolicySpec, or the default spec when the map has none, and the module name "<engine>-gpu". A
    // pair's policy.module() therefore shows which spec it came from.
    GpuWordCheck check(std::vector<ModelCatalog::Entry> catalog) const {
        return GpuWordCheck(
            models.path(),
            [this](std::string_view engine) {
                const std::string name(engine);
                return LocalEngineHost(
                    std::make_shared<BundledRuntime>(models.path()),
                    policyOf(policies.count(name) ? policies.at(name) : PolicySpec{},
                             name + "-gpu"),
                    runner);
            },
            std::move(catalog));
    }
    // Installs the entry's files with a manifest, so the package counts as installed.
    void install(const ModelCatalog::Entry& entry) const {
        testing::installedSpeakerPackage(models.path(), entry);
    }
    // Keeps only the engine names, in the order pending returned them.
    static std::vector<std::string> engines(const std::vector<GpuWordCheck::Pair>& pairs) {
        std::vector<std::string> names;
        for (const auto& pair : pairs) names.push_back(pair.engine);
        return names;
    }

    ScratchFolder models;
    // Keyed by the engine names that the hosts callback receives: "whisper.cpp", "sherpa-onnx" and
    // "mlx".
    std::map<std::string, PolicySpec> policies;
    // One runner is shared by every host this fixture builds, so its runs count covers them all.
    std::shared_ptr<RefusingRunner> runner = std::make_shared<RefusingRunner>();
    const ModelCatalog::Entry whisperA =
        routedEntry("local:test/whisper-a", ModelCatalog::Runner::whisperCpp);
    const ModelCatalog::Entry whisperB =
        routedEntry("local:test/whisper-b", ModelCatalog::Runner::whisperCpp);
    // A sherpa package marked to run on the GPU provider; it pairs with itself on both sides.
    const ModelCatalog::Entry sherpa = [] {
        auto entry = routedEntry("local:test/sherpa", ModelCatalog::Runner::sherpaParakeet);
        entry.runsOnGpuProvider = true;
        return entry;
    }();
    // A sherpa package without that mark; its gpuVariant names the MLX package as its GPU twin.
    const ModelCatalog::Entry sherpaWithMlx = [] {
        auto entry = routedEntry("local:test/sherpa-mlx", ModelCatalog::Runner::sherpaParakeet);
        entry.gpuVariant =
            ModelCatalog::GpuVariant{"local:test/mlx", std::string(LocalEngine::mlx())};
        return entry;
    }();
    // With no routing, the MLX package is no route of its own; it can only be reached as the twin
    // of sherpaWithMlx.
    const ModelCatalog::Entry mlx = [] {
        auto entry = routedEntry("local:test/mlx", ModelCatalog::Runner::sherpaParakeet);
        entry.routing.reset();
        return entry;
    }();
};

// All five packages are installed, yet only three pairs come out, one per engine and sorted by
// name. The MLX pair runs the MLX package on the GPU and the sherpa package that names it on the
// CPU. The sherpa-onnx pair uses the same package on both sides.
TEST_F(GpuWordCheckPairsTest, OnePairPerEngineSortedByName) {
    for (const auto& entry : {whisperA, whisperB, sherpa, sherpaWithMlx, mlx}) install(entry);
    // With the provider on, the sherpa package gets its own sherpa-onnx pair.
    policies["sherpa-onnx"].provider = true;
    const auto pairs = check({whisperA, whisperB, sherpa, sherpaWithMlx, mlx}).pending();
    ASSERT_EQ(engines(pairs), (std::vector<std::string>{"mlx", "sherpa-onnx", "whisper.cpp"}));
    EXPECT_EQ(pairs[0].gpu->provenance().backendID, "local:test/mlx");
    EXPECT_EQ(pairs[0].cpu->provenance().backendID, "local:test/sherpa-mlx");
    EXPECT_EQ(pairs[0].policy.module(), "mlx-gpu");
    EXPECT_EQ(pairs[1].gpu->provenance().backendID, "local:test/sherpa");
    EXPECT_EQ(pairs[1].cpu->provenance().backendID, "local:test/sherpa");
    EXPECT_EQ(pairs[1].policy.module(), "sherpa-onnx-gpu");
    // The first whisper.cpp package of the catalog wins.
    EXPECT_EQ(pairs[2].gpu->provenance().backendID, "local:test/whisper-a");
    EXPECT_EQ(pairs[2].policy.module(), "whisper.cpp-gpu");
    // Finding the pending pairs starts no program.
    EXPECT_EQ(runner->runs, 0);

    // An uninstalled first package leaves the second.
    InstalledModelPackage(models.path(), whisperA).remove();
    const auto later = check({whisperA, whisperB}).pending();
    ASSERT_EQ(later.size(), 1U);
    EXPECT_EQ(later[0].gpu->provenance().backendID, "local:test/whisper-b");
}

TEST_F(GpuWordCheckPairsTest, APolicyThatNeedsNoCheckMakesNoPair) {
    install(whisperA);
    const struct {
        const char* name;
        PolicySpec spec;
        bool pending;
    } cases[] = {
        {"needed", {}, true},
        {"a CPU reason", {.cpuReason = "kept on the CPU"}, false},
        {"no memory", {.memory = std::nullopt}, false},
        {"a recorded GPU failure", {.failed = true}, false},
        {"no word check", {.wordCheck = false}, false},
        {"not needed", {.needed = false}, false},
    };
    for (const auto& c : cases) {
        // The spec is replaced on each pass, so each case differs from the default in exactly one
        // field.
        policies["whisper.cpp"] = c.spec;
        EXPECT_EQ(check({whisperA}).pending().size(), c.pending ? 1U : 0U) << c.name;
    }
    // Nothing installed: no pair.
    policies.clear();
    // whisperB was never installed, and the default spec would have needed a check.
    EXPECT_TRUE(check({whisperB}).pending().empty());
}

// Without a provider, the sherpa package cannot run on the GPU itself. Only the twin that
// sherpaWithMlx names can make a pair, and only once that twin is installed, listed in the catalog
// and given enough memory.
TEST_F(GpuWordCheckPairsTest, ASherpaPackageOffTheGpuProviderTriesItsMlxTwin) {
    for (const auto& entry : {sherpa, sherpaWithMlx}) install(entry);
    // No provider: the sherpa-onnx package has no MLX twin, the other's twin is not installed.
    EXPECT_TRUE(check({sherpa, sherpaWithMlx, mlx}).pending().empty());
    install(mlx);
    // One byte below MlxParakeetEngine::requiredBytes gives no pair; the exact amount on the next
    // line gives one.
    policies["mlx"].memory = MlxParakeetEngine::requiredBytes - 1;
    EXPECT_TRUE(check({sherpa, sherpaWithMlx, mlx}).pending().empty());
    policies["mlx"].memory = MlxParakeetEngine::requiredBytes;
    EXPECT_EQ(engines(check({sherpa, sherpaWithMlx, mlx}).pending()),
              std::vector<std::string>{"mlx"});
    // A twin missing from the catalog makes no pair.
    EXPECT_TRUE(check({sherpa, sherpaWithMlx}).pending().empty());
}

class GpuWordCheckRunTest : public GpuWordCheckPairsTest {
  protected:
    // The file's sha256 and byte count are taken from the given bytes. A clip written unchanged
    // therefore passes the package check, whatever its format.
    static ModelCatalog::Entry clipEntry(const Bytes& wav) {
        const std::string bytes(wav.begin(), wav.end());
        ModelCatalog::Entry entry;
        entry.backendID = std::string(ModelCatalog::gpuWordCheckClipID);
        entry.files = {ModelCatalog::File{.name = "gpu-word-check.wav",
                                          .sha256 = Sha256::hexDigest(bytes),
                                          .byteCount = static_cast<std::int64_t>(bytes.size())}};
        return entry;
    }
    // Writes the file and then the manifest; the test that edits the clip later relies on that
    // file path.
    void installClip(const ModelCatalog::Entry& entry, const Bytes& wav) const {
        InstalledModelPackage package(models.path(), entry);
        fs::create_directories(package.directory());
        std::ofstream(package.directory() / "gpu-word-check.wav", std::ios::binary)
            .write(reinterpret_cast<const char*>(wav.data()),
                   static_cast<std::streamsize>(wav.size()));
        package.writeManifest({});
    }

    // Built by pcm16Wav, so it carries the plain 44-byte header that the WavTable shows pcm
    // accepts.
    const Bytes clip = pcm16Wav(testing::whisperTestAudio({{0.5, false}, {1, true}, {0.5, false}}));
    std::shared_ptr<TranscriptionCancellation> token =
        std::make_shared<TranscriptionCancellation>();
};

// whisperA is not yet installed, so nothing is pending and the listed clip is never looked at.
// Once whisperA is installed, a catalog without the clip also finishes.
TEST_F(GpuWordCheckRunTest, NothingPendingLooksAtNoClip) {
    CapturedLog log;
    // The outcome is finished, even though the clip is missing from disk.
    EXPECT_EQ(check({whisperA, clipEntry(clip)}).run(token).kind, Kind::finished);
    install(whisperA);
    // A catalog without the clip: finished, silently.
    EXPECT_EQ(check({whisperA}).run(token).kind, Kind::finished);
    // Only the package check speaks.
    for (const auto& line : log.lines()) EXPECT_TRUE(line.starts_with("models: ")) << line;
    // No engine was run.
    EXPECT_EQ(runner->runs, 0);
}

// The outcome's isInstalled is read before and after installing the clip. Because it builds the
// package afresh on each call, it sees the install without a new run.
TEST_F(GpuWordCheckRunTest, AMissingClipIsWaitedFor) {
    install(whisperA);
    const auto entry = clipEntry(clip);
    CapturedLog log;
    const auto outcome = check({whisperA, entry}).run(token);
    ASSERT_EQ(outcome.kind, Kind::waitingForClip);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "accelerators: the GPU word check's clip is not installed: the "
                               "check waits for its fetch"});
    // The clip package is still missing at this point.
    EXPECT_FALSE(outcome.isInstalled());
    installClip(entry, clip);
    EXPECT_TRUE(outcome.isInstalled());
    EXPECT_EQ(runner->runs, 0);
}

// Both bad clips are installed with digests of their own bytes, so they pass the package check and
// are refused only by pcm. A clip changed after its install fails the package check instead.
TEST_F(GpuWordCheckRunTest, AFailedOrWrongClipRunsNoEngine) {
    install(whisperA);
    const Bytes loud = [] {
        auto wav = pcm16Wav(Bytes(32000, 1));
        // clipEntry hashes the patched bytes, so only the format is wrong.
        wav[24] = 0x44;  // 44,100 samples per second
        wav[25] = 0xAC;
        return wav;
    }();
    for (const auto& [wav, line] : std::vector<std::pair<Bytes, std::string>>{
             {loud,
              "accelerators: the GPU word check's clip is installed but is not 16 kHz mono "
              "sound: no check runs"},
             {Bytes{'R', 'I', 'F', 'F'},
              "accelerators: the GPU word check's clip is installed but "
              "is not 16 kHz mono sound: no check runs"}}) {
        const auto entry = clipEntry(wav);
        installClip(entry, wav);
        CapturedLog log;
        EXPECT_EQ(check({whisperA, entry}).run(token).kind, Kind::finished);
        EXPECT_EQ(log.lines(), std::vector<std::string>{line});
        // Removed before the next case, so each case installs into an empty package folder.
        InstalledModelPackage(models.path(), entry).remove();
    }

    // The installed clip changes on disk: its check fails.
    const auto entry = clipEntry(clip);
    installClip(entry, clip);
    const auto file =
        InstalledModelPackage(models.path(), entry).directory() / "gpu-word-check.wav";
    auto changed = clip;
    // Flips one bit, so the size stays the same and only the digest changes.
    changed[100] ^= 1;
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(changed.data()),
               static_cast<std::streamsize>(changed.size()));
    // Called after the rewrite, so that the next run's package check meets the changed file.
    InstalledModelPackage::forgetFingerprints();
    CapturedLog log;
    EXPECT_EQ(check({whisperA, entry}).run(token).kind, Kind::finished);
    const auto lines = log.lines();
    // The failure line must appear exactly once in the run.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "accelerators: the GPU word check's clip failed its check: no check runs "
                         "until it is fetched again"),
              1);
    EXPECT_EQ(runner->runs, 0);
}

// A token cancelled before run starts no engine and logs nothing, not even the "begins" line.
TEST_F(GpuWordCheckRunTest, CancelledBeforeTheFirstPairRunsNothing) {
    install(whisperA);
    const auto entry = clipEntry(clip);
    installClip(entry, clip);
    token->cancel();
    CapturedLog log;
    EXPECT_EQ(check({whisperA, entry}).run(token).kind, Kind::finished);
    EXPECT_EQ(runner->runs, 0);
    EXPECT_TRUE(log.lines().empty());
}

// ---- real programs: whisper-cli, and the stand-in engine playing whisper-cli

// The whisper.cpp engine of a fake CUDA device as the selection store chooses and keeps it,
// its program in a folder of its own, run by the system runner.
class GpuWordCheckLongTest : public GpuWordCheckRunTest {
  protected:
    // Lays out the built program under whisper-cli's executable name and revision, so the
    // whisper.cpp engine finds it in the programs folder.
    void layOutProgram(const fs::path& built) {
        testing::layOutTestProgram(programs.path(), std::string(WhisperCppEngine::executableName),
                                   built, WhisperCppEngine::engineRevision);
    }
    // emplace never replaces a key the caller gave, so a test's own environment values win over
    // these two.
    void startRunner(RuntimeEnvironment environment = {}) {
        environment.emplace("GGML_NO_BACKTRACE", "1");
        environment.emplace("OMP_WAIT_POLICY", "passive");
        // The system runner is wrapped so that each call's arguments are noted; expectGpuThenCpu
        // reads them.
        real = std::make_shared<testing::ArgumentsNotingRunner>(
            std::make_shared<SystemRuntimeProcessRunner>(
                children, std::nullopt,
                std::make_shared<PosixRuntimeProcessStarter>(
                    PosixRuntimeProcessStarter::Settings{}),
                workspaces.path(), std::move(environment)));
    }
    // Runs the check over a whisper.cpp package holding modelBytes; answers the store's verdicts.
    std::vector<AcceleratorVerdict> runCheck(const std::string& modelBytes) {
        // Every file is described by modelBytes' digest and size, so the package check accepts
        // exactly what is written below.
        auto whisper = routedEntry("local:test/whisper-random", ModelCatalog::Runner::whisperCpp);
        whisper.files = {
            ModelCatalog::File{.name = "ggml-random.bin",
                               .sha256 = Sha256::hexDigest(modelBytes),
                               .byteCount = static_cast<std::int64_t>(modelBytes.size())}};
        const InstalledModelPackage package(models.path(), whisper);
        fs::create_directories(package.directory());
        std::ofstream(package.directory() / "ggml-random.bin", std::ios::binary) << modelBytes;
        package.writeManifest({});
        const auto entry = clipEntry(clip);
        installClip(entry, clip);

        // A new store in the scratch state folder; recorded() later returns the verdict that the
        // check hands to its policy.
        const AcceleratorSelectionStore store(state.path(), "1.0");
        // A CUDA module and a CPU module of whisper.cpp; with the listed CUDA device, the store is
        // expected to choose the CUDA one.
        const std::vector<AcceleratorModule> modules = {
            AcceleratorModule("whisper-cuda", "whisper.cpp", "r1", ComputeBackend::cuda, "linux",
                              "x86_64", "535.104", std::nullopt, {}, "MIT", std::nullopt),
            AcceleratorModule("whisper-cpu", "whisper.cpp", "r1", ComputeBackend::cpu, "linux",
                              "x86_64", std::nullopt, std::nullopt, {}, "MIT", std::nullopt)};
        const std::vector devices = {ComputeDevice(
            ComputeBackend::cuda, ComputeDeviceKind::gpu, "Fake GPU", "pci:1", "NVIDIA", "12.4",
            "550.54.15", 8'000'000'000ULL, 16'000'000'000ULL, 0, std::nullopt)};
        const auto choices = store.select(modules, devices, "linux", "x86_64");
        EXPECT_EQ(choices.at("whisper.cpp").module(), "whisper-cuda");
        // The policy comes from the store, so its word-check recorder writes into the store.
        const auto policy = store.gpuPolicy(
            choices.at("whisper.cpp"), std::make_shared<testing::ListedProbe>(devices),
            [modules] { return modules; }, std::nullopt);
        EXPECT_TRUE(policy && policy->needsWordCheck());
        // The hosts ignore the engine name; both sides use the store's policy and the real runner.
        const GpuWordCheck check(models.path(),
                                 [&](std::string_view) {
                                     return LocalEngineHost(
                                         std::make_shared<BundledRuntime>(programs.path()), *policy,
                                         real);
                                 },
                                 {whisper, entry});
        // The check is pending before the run.
        EXPECT_EQ(check.pending().size(), 1U);
        EXPECT_EQ(check.run(token).kind, Kind::finished);
        // A verdict ends the check for good.
        EXPECT_TRUE(check.pending().empty());
        // Both runs together leave nothing in the workspaces folder.
        EXPECT_TRUE(fs::is_empty(workspaces.path()));
        return store.recorded()->verdicts();
    }
    // The two command lines: the GPU side without "--no-gpu", then the CPU side with it.
    void expectGpuThenCpu() const {
        // Exactly two programs ran: the GPU side first, then the CPU side.
        ASSERT_EQ(real->calls.size(), 2U);
        EXPECT_EQ(std::count(real->calls[0].begin(), real->calls[0].end(), "--no-gpu"), 0);
        EXPECT_EQ(std::count(real->calls[1].begin(), real->calls[1].end(), "--no-gpu"), 1);
    }

    ScratchFolder programs;
    ScratchFolder workspaces;
    ScratchFolder state;
    // The runner notes its child processes in this file inside the state folder.
    RuntimeChildren children{state / "children.txt"};
    std::shared_ptr<testing::ArgumentsNotingRunner> real;
};

TEST_F(GpuWordCheckLongTest, TheRealProgramHearsTheSameWordsOnBothSides) {
    const auto whisperCli = testing::builtWhisperCli();
    // Skipped when whisper-cli was not built for the tests.
    if (!whisperCli) GTEST_SKIP() << testing::whisperCliMissing;
    layOutProgram(*whisperCli);
    startRunner();
    CapturedLog log;
    const auto verdicts = runCheck(testing::whisperTestModelBytes(7));
    expectGpuThenCpu();
    // Exactly one verdict is kept, for the CUDA module.
    ASSERT_EQ(verdicts.size(), 1U);
    EXPECT_EQ(verdicts[0].module(), "whisper-cuda");
    EXPECT_EQ(verdicts[0].outcome(), AcceleratorVerdict::Outcome::wordsMatched);
    const auto lines = log.lines();
    // Both sides heard the same 4 words, so the distance is 0.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "accelerators: whisper-cuda: 4 words on the GPU, 4 on the CPU, 0 apart"),
              1);
}

TEST_F(GpuWordCheckLongTest, AStandInHearingOtherWordsOnTheCpuTakesTheGpuAway) {
    // The test engine built next to this test binary is laid out under whisper-cli's name.
    layOutProgram(ownProgramFolder() / "kavri-test-engine");
    // Builds the JSON that the engine writes to its output file: one transcription entry with the
    // joined text and one token for each word.
    const auto result = [](const std::string& first, const std::string& second) {
        return R"({"result":{"language":"en"},"transcription":[{"text":")" + first + second +
               R"(","tokens":[{"text":")" + first + R"(","t_dtw":10},{"text":")" + second +
               R"(","t_dtw":40}]}]})";
    };
    const auto scenario = state / "scenario.txt";
    // Going by the expected log line, the two scenario lines answer according to whether the
    // command line holds "--no-gpu": the GPU side hears "hello there" and the CPU side hears
    // "yellow chair".
    std::ofstream(scenario) << "without-arg --no-gpu write-after --output-file .json "
                            << result(" Hello", " there") << "\n"
                            << "with-arg --no-gpu write-after --output-file .json "
                            << result(" Yellow", " chair") << "\n";
    startRunner({{"KAVRI_TEST_ENGINE_SCENARIO", scenario.string()}});
    CapturedLog log;
    const auto verdicts = runCheck("model");
    expectGpuThenCpu();
    ASSERT_EQ(verdicts.size(), 1U);
    // Two substituted words out of two are too many, so the store records that the words differed.
    EXPECT_EQ(verdicts[0].outcome(), AcceleratorVerdict::Outcome::wordsDiffered);
    const auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "accelerators: whisper-cuda: 2 words on the GPU, 2 on the CPU, 2 apart"),
              1);
}

}  // namespace
}  // namespace kavri::GpuWordCheckTest
