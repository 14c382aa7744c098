#pragma once
// For the tests that run whisper.cpp's real program: generated audio, and a small deterministic
// whisper model that hears the same short text ("ab cd ef gh") in every piece of speech.
// And a program folder that the bundled runtime accepts, and a runner noting command lines.
// Test-only; any thread.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/models/InstalledModelPackage.hpp"
#include "inference/runtime/RuntimeProcessRunning.hpp"

namespace kavri::testing {

// PCM of 16-bit samples: silence and loud noise bursts, seconds each, in turn.
inline std::vector<std::uint8_t> whisperTestAudio(
    const std::vector<std::pair<double, bool>>& parts) {
    std::vector<std::uint8_t> pcm;
    std::uint64_t random = 12345;
    for (const auto& [seconds, noise] : parts) {
        for (int index = 0; index < static_cast<int>(seconds * 16000); ++index) {
            random ^= random << 13;
            random ^= random >> 7;
            random ^= random << 17;
            const auto sample = noise ? static_cast<std::int16_t>(
                                            (static_cast<std::int64_t>(random >> 48) - 32768) / 4)
                                      : std::int16_t{0};
            pcm.push_back(static_cast<std::uint8_t>(sample & 0xFF));
            pcm.push_back(static_cast<std::uint8_t>((sample >> 8) & 0xFF));
        }
    }
    return pcm;
}

// A deterministic random-weight whisper model in the ggml file layout that whisper-cli loads:
// "tiny" depth (4 encoder and 4 decoder layers, 6 heads) so that the tiny DTW preset addresses
// its heads, narrow layers so that it runs fast, an English-only vocabulary of a blank and
// letters. f16 for the convolution and matrix weights, f32 for the rest.
// audioContext: the encoder's positions, two per 20 ms of audio (250 takes pieces of up to 5 s;
// 1500, whisper's own, pieces of up to 30 s at a higher cost per piece).
inline std::string whisperTestModelBytes(std::uint32_t seed, std::int32_t audioContext = 250) {
    constexpr std::int32_t vocabulary = 51864, state = 48, heads = 6, layers = 4, textContext = 448,
                           mels = 80, fftBins = 201;
    // The text tokens (the end of text follows them): every fourth a blank, the others letters.
    constexpr std::int32_t textTokens = 50256;
    const auto tokenText = [](std::int32_t id) {
        return id % 4 == 0 ? std::string(" ") : std::string(1, static_cast<char>('a' + id % 26));
    };
    std::string out;
    const auto put32 = [&](std::int32_t value) {
        out.append(reinterpret_cast<const char*>(&value), sizeof value);
    };
    std::uint64_t random = 0x9E3779B97F4A7C15ULL ^ seed;
    const auto next = [&] {
        random ^= random << 13;
        random ^= random >> 7;
        random ^= random << 17;
        // Uniform in [-1, 1).
        return static_cast<float>(static_cast<double>(random >> 11) / 4503599627370496.0 - 1.0);
    };
    const auto putFloat = [&](float value) {
        out.append(reinterpret_cast<const char*>(&value), sizeof value);
    };
    const auto putHalf = [&](float value) {
        // IEEE half of a value in (-1, 1): sign, 5-bit exponent, 10-bit fraction.
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
        const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
        std::uint16_t half = sign;
        if (exponent > 0) {
            half |= static_cast<std::uint16_t>((exponent << 10) | ((bits >> 13) & 0x3FF));
        }
        out.append(reinterpret_cast<const char*>(&half), sizeof half);
    };
    const std::int32_t magic = 0x67676d6c;
    for (std::int32_t value : {magic, vocabulary, audioContext, state, heads, layers, textContext,
                               state, heads, layers, mels, 1 /* mostly f16 */}) {
        put32(value);
    }
    put32(mels);
    put32(fftBins);
    for (std::int32_t index = 0; index < mels * fftBins; ++index) putFloat(0.05f * (next() + 1));
    put32(textTokens);
    for (std::int32_t index = 0; index < textTokens; ++index) {
        const std::string token = tokenText(index);
        put32(static_cast<std::int32_t>(token.size()));
        out += token;
    }
    const auto tensorWith = [&](const std::string& name, std::vector<std::int32_t> shape, bool half,
                                const std::function<float(std::int64_t)>& value) {
        put32(static_cast<std::int32_t>(shape.size()));
        put32(static_cast<std::int32_t>(name.size()));
        put32(half ? 1 : 0);
        std::int64_t count = 1;
        for (auto extent : shape) {
            put32(extent);
            count *= extent;
        }
        out += name;
        for (std::int64_t index = 0; index < count; ++index) {
            if (half) {
                putHalf(value(index));
            } else {
                putFloat(value(index));
            }
        }
    };
    const auto tensor = [&](const std::string& name, std::vector<std::int32_t> shape, bool half,
                            float scale) {
        tensorWith(name, std::move(shape), half, [&](std::int64_t) { return scale * next(); });
    };
    const auto zeros = [&](const std::string& name, std::vector<std::int32_t> shape, bool half) {
        tensorWith(name, std::move(shape), half, [](std::int64_t) { return 0.0f; });
    };
    const float weight = 0.2f;
    tensor("encoder.positional_embedding", {state, audioContext}, false, weight);
    tensor("encoder.conv1.weight", {3, mels, state}, true, weight);
    tensor("encoder.conv1.bias", {1, state}, false, weight);
    tensor("encoder.conv2.weight", {3, state, state}, true, weight);
    tensor("encoder.conv2.bias", {1, state}, false, weight);
    tensor("encoder.ln_post.weight", {state}, false, 1);
    tensor("encoder.ln_post.bias", {state}, false, weight);
    // silent: the block's output weights are zero, so it adds nothing to the residual stream.
    const auto block = [&](const std::string& prefix, const std::string& attention, bool silent) {
        tensor(prefix + attention + "_ln.weight", {state}, false, 1);
        tensor(prefix + attention + "_ln.bias", {state}, false, weight);
        tensor(prefix + attention + ".query.weight", {state, state}, true, weight);
        tensor(prefix + attention + ".query.bias", {state}, false, weight);
        tensor(prefix + attention + ".key.weight", {state, state}, true, weight);
        tensor(prefix + attention + ".value.weight", {state, state}, true, weight);
        tensor(prefix + attention + ".value.bias", {state}, false, weight);
        if (silent) {
            zeros(prefix + attention + ".out.weight", {state, state}, true);
            zeros(prefix + attention + ".out.bias", {state}, false);
        } else {
            tensor(prefix + attention + ".out.weight", {state, state}, true, weight);
            tensor(prefix + attention + ".out.bias", {state}, false, weight);
        }
    };
    const auto mlp = [&](const std::string& prefix, bool silent) {
        tensor(prefix + "mlp_ln.weight", {state}, false, 1);
        tensor(prefix + "mlp_ln.bias", {state}, false, weight);
        tensor(prefix + "mlp.0.weight", {state, 4 * state}, true, weight);
        tensor(prefix + "mlp.0.bias", {4 * state}, false, weight);
        if (silent) {
            zeros(prefix + "mlp.2.weight", {4 * state, state}, true);
            zeros(prefix + "mlp.2.bias", {state}, false);
        } else {
            tensor(prefix + "mlp.2.weight", {4 * state, state}, true, weight);
            tensor(prefix + "mlp.2.bias", {state}, false, weight);
        }
    };
    for (std::int32_t layer = 0; layer < layers; ++layer) {
        const std::string prefix = "encoder.blocks." + std::to_string(layer) + ".";
        mlp(prefix, false);
        block(prefix, "attn", false);
    }
    // The decoder speaks the same short text for every piece and then ends: with silent blocks
    // the token picked after position p is the one whose embedding matches position p's own
    // embedding, one dimension per position (positions 1 to 11 spell the text, later positions
    // the end of text). Every pick is nearly certain, so whisper-cli never falls back to
    // sampling, and the short result is never judged repetitive.
    const std::string script = "ab cd ef gh";
    std::vector<std::int32_t> scriptTokens;
    for (const char letter : script) {
        for (std::int32_t id = 1; id < textTokens; ++id) {
            if (tokenText(id) == std::string(1, letter) &&
                std::find(scriptTokens.begin(), scriptTokens.end(), id) == scriptTokens.end()) {
                scriptTokens.push_back(id);
                break;
            }
        }
    }
    const auto scriptLength = static_cast<std::int32_t>(scriptTokens.size());
    const auto dimensionOf = [&](std::int32_t position) {
        return std::min(position, scriptLength + 1) - 1;
    };
    tensorWith("decoder.positional_embedding", {state, textContext}, false, [&](std::int64_t at) {
        const auto position = static_cast<std::int32_t>(at / state);
        const auto dimension = static_cast<std::int32_t>(at % state);
        return position > 0 && dimension == dimensionOf(position) ? 16.0f : 0.0f;
    });
    tensorWith("decoder.token_embedding.weight", {state, vocabulary}, true, [&](std::int64_t at) {
        const auto token = static_cast<std::int32_t>(at / state);
        const auto dimension = static_cast<std::int32_t>(at % state);
        const auto found = std::find(scriptTokens.begin(), scriptTokens.end(), token);
        if (found != scriptTokens.end()) {
            return dimension == found - scriptTokens.begin() ? 4.0f : 0.0f;
        }
        if (token == textTokens) return dimension == scriptLength ? 4.0f : 0.0f;
        return 0.02f * next();
    });
    tensorWith("decoder.ln.weight", {state}, false, [](std::int64_t) { return 1.0f; });
    zeros("decoder.ln.bias", {state}, false);
    for (std::int32_t layer = 0; layer < layers; ++layer) {
        const std::string prefix = "decoder.blocks." + std::to_string(layer) + ".";
        mlp(prefix, true);
        block(prefix, "attn", true);
        block(prefix, "cross_attn", true);
    }
    return out;
}

// Copies the built program into folder as name and writes the folder's manifest naming it at
// the revision.
inline void layOutTestProgram(const std::filesystem::path& folder, const std::string& name,
                              const std::filesystem::path& built, std::string_view revision) {
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(built, folder / name);
    std::ofstream(folder / "manifest.json")
        << R"({"executables":{")" << name << R"(":{"revision":")" << revision << R"(","sha256":")"
        << InstalledModelPackage::sha256(folder / name)
        << R"("}},"version":"kavri.desktop-runtime.v3"})";
}

// Hands every run to the inner runner, noting each command line.
struct ArgumentsNotingRunner final : RuntimeProcessRunning {
    std::shared_ptr<RuntimeProcessRunning> inner;
    std::vector<std::vector<std::string>> calls;

    explicit ArgumentsNotingRunner(std::shared_ptr<RuntimeProcessRunning> runner)
        : inner(std::move(runner)) {}
    RuntimeProcessOutcome run(const std::filesystem::path& executable,
                              const std::vector<std::string>& arguments,
                              const std::filesystem::path& workspace,
                              const std::shared_ptr<TranscriptionCancellation>& cancellation,
                              double limit, const LineAction& standardErrorLine,
                              const LineAction& standardOutputLine) override {
        calls.push_back(arguments);
        return inner->run(executable, arguments, workspace, cancellation, limit, standardErrorLine,
                          standardOutputLine);
    }
    std::filesystem::path workspaceRoot() const override { return inner->workspaceRoot(); }
};

}  // namespace kavri::testing
