// The llama.cpp notes engine on the real llama-completion and llama-tokenize that
// scripts/install-engines builds, over a generated model whose answer is fixed.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string_view>

#include "backend/models/ModelCatalog.hpp"
#include "inference/engines/LlamaCppOutlineEngine.hpp"
#include "inference/engines/testing/WhisperTestModel.hpp"
#include "inference/runtime/BundledRuntime.hpp"
#include "inference/runtime/SystemRuntimeProcessRunner.hpp"
#include "platform/json/Json.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "rules/notes/NotesFixtures.hpp"

namespace kavri::llamacppoutlineenginelongtest {

using testing::ScratchFolder;

// Writes a GGUF file (version 3): key-value pairs, tensor descriptions, then the tensors'
// bytes, each aligned to 32 bytes.
class GgufWriter {
  public:
    void text(const std::string& key, const std::string& value) {
        keyOf(key, 8);
        string(header_, value);
        ++keys_;
    }
    void whole(const std::string& key, std::uint32_t value) {
        keyOf(key, 4);
        put(header_, value);
        ++keys_;
    }
    void real(const std::string& key, float value) {
        keyOf(key, 6);
        put(header_, value);
        ++keys_;
    }
    void flag(const std::string& key, bool value) {
        keyOf(key, 7);
        header_.push_back(value ? 1 : 0);
        ++keys_;
    }
    void texts(const std::string& key, const std::vector<std::string>& values) {
        keyOf(key, 9);
        put(header_, std::uint32_t{8});
        put(header_, static_cast<std::uint64_t>(values.size()));
        for (const auto& value : values) string(header_, value);
        ++keys_;
    }
    void wholes(const std::string& key, const std::vector<std::int32_t>& values) {
        keyOf(key, 9);
        put(header_, std::uint32_t{5});
        put(header_, static_cast<std::uint64_t>(values.size()));
        for (const auto value : values) put(header_, value);
        ++keys_;
    }
    // A float tensor of the shape (innermost extent first).
    void tensor(const std::string& name, const std::vector<std::uint64_t>& shape,
                const std::vector<float>& values) {
        string(tensors_, name);
        put(tensors_, static_cast<std::uint32_t>(shape.size()));
        for (const auto extent : shape) put(tensors_, extent);
        put(tensors_, std::uint32_t{0});  // 32-bit floats
        put(tensors_, static_cast<std::uint64_t>(data_.size()));
        data_.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
        data_.resize((data_.size() + 31) / 32 * 32, '\0');
        ++count_;
    }

    std::string bytes() const {
        std::string out = "GGUF";
        put(out, std::uint32_t{3});
        put(out, count_);
        put(out, keys_);
        out += header_;
        out += tensors_;
        out.resize((out.size() + 31) / 32 * 32, '\0');
        return out + data_;
    }

  private:
    template <typename Value>
    static void put(std::string& out, Value value) {
        out.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    static void string(std::string& out, const std::string& value) {
        put(out, static_cast<std::uint64_t>(value.size()));
        out += value;
    }
    void keyOf(const std::string& key, std::uint32_t type) {
        string(header_, key);
        put(header_, type);
    }

    std::string header_;
    std::string tensors_;
    std::string data_;
    std::uint64_t keys_ = 0;
    std::uint64_t count_ = 0;
};

// The byte-level alphabet of GPT-2 style vocabularies: each byte as one character.
std::string byteCharacter(int byte) {
    static const std::vector<char32_t> table = [] {
        std::vector<char32_t> made(256, 0);
        char32_t next = 256;
        for (int index = 0; index < 256; ++index) {
            const bool self = (index >= '!' && index <= '~') || (index >= 0xA1 && index <= 0xAC) ||
                              (index >= 0xAE && index <= 0xFF);
            made[static_cast<std::size_t>(index)] = self ? static_cast<char32_t>(index) : next++;
        }
        return made;
    }();
    const char32_t scalar = table[static_cast<std::size_t>(byte)];
    std::string out;
    if (scalar < 0x80) {
        out += static_cast<char>(scalar);
    } else {
        out += static_cast<char>(0xC0 | (scalar >> 6));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    }
    return out;
}

// The pieces of the answer that llamaTestModelBytes gives to every question, in order.
constexpr std::array<std::string_view, 4> answerPieces = {
    "# Meeting notes\n\n",
    "## Summary\n\n",
    "- S1 starts the meeting at 00:00:00.\n",
    "- S2 agrees to begin at 00:00:02.\n",
};

// A model of the llama architecture whose greedy answer to every question is the answer pieces
// and then the end token, however many threads sum its products. Its vocabulary: the 256 bytes
// (no merges, so every byte of an input is one token and the pieces join to the input exactly),
// a start and an end token, then one token for each piece, which the tokenizer never makes from
// input text. Its one layer's weights are all zero, so the layer adds nothing and the output
// reads the last token's own embedding: each piece has an embedding dimension of its own, and
// every other token shares dimension 0. The output weights lead from dimension 0 to the first
// piece, from each piece to the next, and from the last piece to the end token; all others are
// zero, so every logit is a single product and the chosen token leads all others by about 80.
std::string llamaTestModelBytes() {
    constexpr std::uint64_t width = 64, feedForward = 128, firstPiece = 258;
    constexpr std::uint64_t vocabulary = firstPiece + answerPieces.size();
    static_assert(answerPieces.size() < width, "every piece needs a dimension of its own");

    GgufWriter gguf;
    gguf.text("general.architecture", "llama");
    gguf.text("general.name", "kavri fixed-answer test model");
    gguf.whole("llama.context_length", 32'768);
    gguf.whole("llama.embedding_length", width);
    gguf.whole("llama.block_count", 1);
    gguf.whole("llama.feed_forward_length", feedForward);
    gguf.whole("llama.attention.head_count", 2);
    gguf.whole("llama.attention.head_count_kv", 2);
    gguf.real("llama.attention.layer_norm_rms_epsilon", 1e-5f);
    gguf.whole("llama.rope.dimension_count", width / 2);
    gguf.whole("llama.vocab_size", static_cast<std::uint32_t>(vocabulary));
    gguf.text("tokenizer.ggml.model", "gpt2");
    gguf.text("tokenizer.ggml.pre", "default");
    std::vector<std::string> tokens;
    for (int byte = 0; byte < 256; ++byte) tokens.push_back(byteCharacter(byte));
    tokens.emplace_back("<|kavri-start|>");
    tokens.emplace_back("<|kavri-end|>");
    for (const auto& piece : answerPieces) {
        std::string token;
        for (const char byte : piece) token += byteCharacter(static_cast<unsigned char>(byte));
        tokens.push_back(token);
    }
    gguf.texts("tokenizer.ggml.tokens", tokens);
    std::vector<std::int32_t> types(vocabulary, 1);  // normal
    types[256] = 3;                                  // control
    types[257] = 3;
    gguf.wholes("tokenizer.ggml.token_type", types);
    gguf.texts("tokenizer.ggml.merges", {});
    gguf.whole("tokenizer.ggml.bos_token_id", 256);
    gguf.whole("tokenizer.ggml.eos_token_id", 257);
    gguf.flag("tokenizer.ggml.add_bos_token", false);

    // Piece i (token firstPiece + i) owns dimension i + 1.
    std::vector<float> embedding(width * vocabulary, 0.0f);
    for (std::uint64_t token = 0; token < vocabulary; ++token) {
        const std::uint64_t dimension = token >= firstPiece ? token - firstPiece + 1 : 0;
        embedding[token * width + dimension] = 1.0f;
    }
    gguf.tensor("token_embd.weight", {width, vocabulary}, embedding);
    gguf.tensor("output_norm.weight", {width}, std::vector<float>(width, 1.0f));
    // The token after dimension d: piece d, or the end token after the last piece.
    std::vector<float> output(width * vocabulary, 0.0f);
    for (std::uint64_t dimension = 0; dimension <= answerPieces.size(); ++dimension) {
        const std::uint64_t next = dimension < answerPieces.size() ? firstPiece + dimension : 257;
        output[next * width + dimension] = 10.0f;
    }
    gguf.tensor("output.weight", {width, vocabulary}, output);
    gguf.tensor("blk.0.attn_norm.weight", {width}, std::vector<float>(width, 1.0f));
    for (const char* name : {"blk.0.attn_q.weight", "blk.0.attn_k.weight", "blk.0.attn_v.weight",
                             "blk.0.attn_output.weight"}) {
        gguf.tensor(name, {width, width}, std::vector<float>(width * width, 0.0f));
    }
    gguf.tensor("blk.0.ffn_norm.weight", {width}, std::vector<float>(width, 1.0f));
    for (const char* name : {"blk.0.ffn_gate.weight", "blk.0.ffn_up.weight"}) {
        gguf.tensor(name, {width, feedForward}, std::vector<float>(width * feedForward, 0.0f));
    }
    gguf.tensor("blk.0.ffn_down.weight", {feedForward, width},
                std::vector<float>(feedForward * width, 0.0f));
    return gguf.bytes();
}

class LlamaCppOutlineEngineLongTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* folder = std::getenv("KAVRI_LLAMA_CPP_DIR");
        if (folder == nullptr) {
            GTEST_SKIP()
                << "KAVRI_LLAMA_CPP_DIR is not set: scripts/install-engines llama builds "
                   "llama-completion and llama-tokenize and scripts/test names their folder";
        }
        std::filesystem::create_directories(programs.path());
        Json executables = Json::object();
        for (const auto name :
             {LlamaCppOutlineEngine::executableName, LlamaCppOutlineEngine::tokenizerName}) {
            const auto built = std::filesystem::path(folder) / name;
            ASSERT_TRUE(std::filesystem::is_regular_file(built)) << built;
            std::filesystem::copy_file(built, programs / std::string(name));
            executables[std::string(name)] = {
                {"revision", std::string(LlamaCppOutlineEngine::engineRevision)},
                {"sha256", InstalledModelPackage::sha256(programs / std::string(name))}};
        }
        const Json manifest = {{"version", "kavri.desktop-runtime.v3"},
                               {"executables", executables}};
        std::ofstream(programs / "manifest.json") << manifest.dump();
        PosixRuntimeProcessStarter::Settings settings;
        system = std::make_shared<SystemRuntimeProcessRunner>(
            children, std::nullopt, std::make_shared<PosixRuntimeProcessStarter>(settings),
            workspaces.path(),
            RuntimeEnvironment{{"GGML_NO_BACKTRACE", "1"}, {"OMP_WAIT_POLICY", "passive"}});
        real = std::make_shared<testing::ArgumentsNotingRunner>(system);
    }

    // The generated model as an installed notes package with the catalog's chat template.
    InstalledModelPackage package() {
        ModelCatalog::Entry entry;
        entry.backendID = "local:outlines/fixed-answer-test";
        entry.chatTemplate = ModelCatalog::entry(ModelCatalog::outlineModelID)->chatTemplate;
        const auto staged = scratch / "model.gguf";
        const auto bytes = llamaTestModelBytes();
        std::ofstream(staged, std::ios::binary) << bytes;
        entry.files.push_back({"model.gguf", InstalledModelPackage::sha256(staged),
                               static_cast<std::int64_t>(bytes.size()),
                               ModelCatalog::FileRole::weights});
        InstalledModelPackage installed(models.path(), entry);
        std::filesystem::create_directories(installed.directory());
        std::filesystem::copy_file(staged, installed.directory() / "model.gguf");
        installed.writeManifest({});
        return installed;
    }

    LlamaCppOutlineEngine engine() { return engineRunningThrough(real); }

    LlamaCppOutlineEngine engineRunningThrough(std::shared_ptr<RuntimeProcessRunning> runner) {
        return LlamaCppOutlineEngine(package(), std::make_shared<BundledRuntime>(programs.path()),
                                     std::move(runner), GpuPolicy::cpuOnly());
    }

    // Notes of two lines, asked for greedily, with an allowance above the answer's bytes (the
    // tokenizer counts each byte), so that the whole answer is not taken as cut.
    GeneratedOutline writeNotes(LlamaCppOutlineEngine& notes) {
        const std::string settings =
            R"({"checks":{"commentary":[]},"values":{"unknownLanguage":"?",)"
            R"("unknownSpeakers":"?"},"temperature":0,"top_k":1})";
        const OutlineRun run("kavri.meeting", "Meeting notes", "Write notes in {{language}}.\n",
                             "m", "You write notes.", "Transcript:\n{{transcript}}", {"## Summary"},
                             256, settings);
        const std::vector<OutlineLine> lines = {{1, "S1", "We start now.", 0, 2'000},
                                                {2, "S2", "Agreed, let us begin.", 2'000, 4'000}};
        return notes.generate(lines, run, "en", token, nullptr);
    }

    // The model's fixed answer, kept whole on the first attempt.
    static void expectWholeAnswer(const GeneratedOutline& outline) {
        EXPECT_EQ(outline.markdown,
                  "# Meeting notes\n\n## Summary\n\n- S1 starts the meeting at 00:00:00.\n"
                  "- S2 agrees to begin at 00:00:02.");
        EXPECT_EQ(outline.failures, std::vector<std::string>{});
        EXPECT_FALSE(outline.formatWarning);
        EXPECT_EQ(outline.device, TranscriptionEngineDevice::cpu);
    }

    bool workspacesGone() const { return std::filesystem::is_empty(workspaces.path()); }

    ScratchFolder scratch;
    ScratchFolder models;
    ScratchFolder workspaces;
    ScratchFolder programs;
    RuntimeChildren children{scratch / "children.txt"};
    std::shared_ptr<SystemRuntimeProcessRunner> system;
    std::shared_ptr<testing::ArgumentsNotingRunner> real;
    std::shared_ptr<TranscriptionCancellation> token =
        std::make_shared<TranscriptionCancellation>();
};

TEST_F(LlamaCppOutlineEngineLongTest, TheTokenizerCountsEveryByteOfEachText) {
    auto notes = engine();
    EXPECT_EQ(notes.availability(), TranscriptionEngineAvailability::installed);
    const auto workspace = real->makeWorkspace("outline");
    const auto tokenizer = programs / std::string(LlamaCppOutlineEngine::tokenizerName);
    const auto model = notes.local().model.verifiedFile("model.gguf");
    // Every byte is one token: a line feed and apostrophes inside a text, a text that is empty,
    // two-byte letters.
    const std::vector<std::string> texts = {"Hello", "", "it's\n'done'\n", "Grüße", " "};
    EXPECT_EQ(notes.measure(texts, tokenizer, model, workspace, token),
              (std::vector<std::int64_t>{5, 0, 12, 7, 1}));
    EXPECT_EQ(notes.measure({""}, tokenizer, model, workspace, token),
              std::vector<std::int64_t>{0});
    EXPECT_FALSE(std::filesystem::exists(workspace / "measure.txt"));
    std::filesystem::remove_all(workspace);
}

TEST_F(LlamaCppOutlineEngineLongTest, ANotesCallRunsTheCompletionProgramWithTheChatTemplate) {
    auto notes = engine();
    expectWholeAnswer(writeNotes(notes));
    EXPECT_TRUE(workspacesGone());
    const auto completion =
        std::find_if(real->calls.begin(), real->calls.end(), [](const auto& arguments) {
            return std::find(arguments.begin(), arguments.end(), "--jinja") != arguments.end();
        });
    ASSERT_NE(completion, real->calls.end());
    EXPECT_EQ((*completion)[6], "--chat-template-file");
    EXPECT_EQ(completion->back(), "none");
    // The answer was measured with the tokenizer right after.
    ASSERT_NE(completion + 1, real->calls.end());
    EXPECT_EQ((completion + 1)->at(6), "--show-count");
}

// Calls at once keep every core busy, so a completion program may end before the thread that
// writes its answer has had its turn: each call must still get the whole answer the first time.
TEST_F(LlamaCppOutlineEngineLongTest, CallsAtOnceEachGetTheWholeAnswer) {
    auto notes = engineRunningThrough(system);
    std::vector<std::future<GeneratedOutline>> calls;
    for (int call = 0; call < 8; ++call) {
        calls.push_back(std::async(std::launch::async, [&] { return writeNotes(notes); }));
    }
    for (auto& call : calls) expectWholeAnswer(call.get());
    EXPECT_TRUE(workspacesGone());
}

}  // namespace kavri::llamacppoutlineenginelongtest
