// The llama.cpp notes engine on the real llama-completion and llama-tokenize that
// scripts/install-engines builds, over a generated random-weight model.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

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

// A deterministic random-weight model of the llama architecture: one narrow layer and a
// vocabulary of the 256 bytes (no merges, so every byte is one token and the pieces join to
// the input exactly) plus a start and an end token. The first dimension of every embedding is
// a constant that no layer writes to, so the output's weights there act as a bias: letters and
// spaces are likely, the end token never comes, and every answer runs to its allowance.
std::string llamaTestModelBytes(std::uint32_t seed) {
    constexpr std::uint64_t width = 64, feedForward = 128, vocabulary = 258;
    std::uint64_t random = 0x9E3779B97F4A7C15ULL ^ seed;
    const auto next = [&] {
        random ^= random << 13;
        random ^= random >> 7;
        random ^= random << 17;
        return static_cast<float>(static_cast<double>(random >> 11) / 4503599627370496.0 - 1.0);
    };
    const auto randomValues = [&](std::uint64_t count, float scale) {
        std::vector<float> values(count);
        for (auto& value : values) value = next() * scale;
        return values;
    };

    GgufWriter gguf;
    gguf.text("general.architecture", "llama");
    gguf.text("general.name", "kavri random test model");
    gguf.whole("llama.context_length", 32'768);
    gguf.whole("llama.embedding_length", width);
    gguf.whole("llama.block_count", 1);
    gguf.whole("llama.feed_forward_length", feedForward);
    gguf.whole("llama.attention.head_count", 2);
    gguf.whole("llama.attention.head_count_kv", 2);
    gguf.real("llama.attention.layer_norm_rms_epsilon", 1e-5f);
    gguf.whole("llama.rope.dimension_count", width / 2);
    gguf.whole("llama.vocab_size", vocabulary);
    gguf.text("tokenizer.ggml.model", "gpt2");
    gguf.text("tokenizer.ggml.pre", "default");
    std::vector<std::string> tokens;
    for (int byte = 0; byte < 256; ++byte) tokens.push_back(byteCharacter(byte));
    tokens.emplace_back("<|kavri-start|>");
    tokens.emplace_back("<|kavri-end|>");
    gguf.texts("tokenizer.ggml.tokens", tokens);
    std::vector<std::int32_t> types(256, 1);  // normal
    types.push_back(3);                       // control
    types.push_back(3);
    gguf.wholes("tokenizer.ggml.token_type", types);
    gguf.texts("tokenizer.ggml.merges", {});
    gguf.whole("tokenizer.ggml.bos_token_id", 256);
    gguf.whole("tokenizer.ggml.eos_token_id", 257);
    gguf.flag("tokenizer.ggml.add_bos_token", false);

    auto embedding = randomValues(width * vocabulary, 0.5f);
    for (std::uint64_t token = 0; token < vocabulary; ++token) embedding[token * width] = 4.0f;
    gguf.tensor("token_embd.weight", {width, vocabulary}, embedding);
    gguf.tensor("output_norm.weight", {width}, std::vector<float>(width, 1.0f));
    auto output = randomValues(width * vocabulary, 0.1f);
    for (std::uint64_t token = 0; token < vocabulary; ++token) {
        const bool likely = token == ' ' || (token >= 'a' && token <= 'z');
        output[token * width] = token >= 256 ? -3.0f : likely ? 0.3f : -1.0f;
    }
    gguf.tensor("output.weight", {width, vocabulary}, output);
    gguf.tensor("blk.0.attn_norm.weight", {width}, std::vector<float>(width, 1.0f));
    for (const char* name : {"blk.0.attn_q.weight", "blk.0.attn_k.weight", "blk.0.attn_v.weight"}) {
        gguf.tensor(name, {width, width}, randomValues(width * width, 0.2f));
    }
    // Rows of outputs: the first row (the constant dimension) stays zero.
    auto attentionOutput = randomValues(width * width, 0.2f);
    std::fill_n(attentionOutput.begin(), width, 0.0f);
    gguf.tensor("blk.0.attn_output.weight", {width, width}, attentionOutput);
    gguf.tensor("blk.0.ffn_norm.weight", {width}, std::vector<float>(width, 1.0f));
    gguf.tensor("blk.0.ffn_gate.weight", {width, feedForward},
                randomValues(width * feedForward, 0.2f));
    gguf.tensor("blk.0.ffn_up.weight", {width, feedForward},
                randomValues(width * feedForward, 0.2f));
    auto down = randomValues(feedForward * width, 0.2f);
    std::fill_n(down.begin(), feedForward, 0.0f);
    gguf.tensor("blk.0.ffn_down.weight", {feedForward, width}, down);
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
        real = std::make_shared<testing::ArgumentsNotingRunner>(
            std::make_shared<SystemRuntimeProcessRunner>(
                children, std::nullopt, std::make_shared<PosixRuntimeProcessStarter>(settings),
                workspaces.path(),
                RuntimeEnvironment{{"GGML_NO_BACKTRACE", "1"}, {"OMP_WAIT_POLICY", "passive"}}));
    }

    // The generated model as an installed notes package with the catalog's chat template.
    InstalledModelPackage package() {
        ModelCatalog::Entry entry;
        entry.backendID = "local:outlines/random-test";
        entry.chatTemplate = ModelCatalog::entry(ModelCatalog::outlineModelID)->chatTemplate;
        const auto staged = scratch / "model.gguf";
        const auto bytes = llamaTestModelBytes(11);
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

    LlamaCppOutlineEngine engine() {
        return LlamaCppOutlineEngine(package(), std::make_shared<BundledRuntime>(programs.path()),
                                     real, GpuPolicy::cpuOnly());
    }

    bool workspacesGone() const { return std::filesystem::is_empty(workspaces.path()); }

    ScratchFolder scratch;
    ScratchFolder models;
    ScratchFolder workspaces;
    ScratchFolder programs;
    RuntimeChildren children{scratch / "children.txt"};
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
    const std::string settings =
        R"({"checks":{"commentary":[]},"values":{"unknownLanguage":"?","unknownSpeakers":"?"},)"
        R"("temperature":0,"top_k":1})";
    const OutlineRun run("kavri.meeting", "Meeting notes", "Write notes in {{language}}.\n", "m",
                         "You write notes.", "Transcript:\n{{transcript}}", {"## Summary"}, 24,
                         settings);
    const std::vector<OutlineLine> lines = {{1, "S1", "We start now.", 0, 2'000},
                                            {2, "S2", "Agreed, let us begin.", 2'000, 4'000}};
    const auto outline = notes.generate(lines, run, "en", token, nullptr);
    // Whatever the random model says, the call ran to the end on the CPU.
    EXPECT_FALSE(outline.markdown.empty());
    EXPECT_EQ(outline.device, TranscriptionEngineDevice::cpu);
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

}  // namespace kavri::llamacppoutlineenginelongtest
