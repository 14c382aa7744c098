#pragma once
// The GPU word check: each GPU transcription engine whose policy still asks for a check hears
// the catalog's short English clip once on the GPU and once through a CPU twin of the same
// engine; the two word lists are compared and the verdict (matched or not) goes to the policy's
// word-check recorder, which the selection store keeps. An engine whose GPU heard other words
// runs on the CPU from then on.
//
// One-shot: run checks every pending pair once and returns; the check keeps nothing between
// calls. run blocks its calling thread while the engines run, one after another; nothing here
// is locked. The hosts function may be called from any thread. Logs in the area "accelerators".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/models/ModelCatalog.hpp"
#include "backend/models/TranscriptionEngine.hpp"
#include "inference/runtime/GpuPolicy.hpp"
#include "inference/runtime/LocalEngineHost.hpp"

namespace kavri {

class GpuWordCheck {
  public:
    // The host (program locator, GPU policy, runner) that the named engine uses.
    using Hosts = LocalEngineHost::Maker;
    using Words = std::vector<std::string>;

    // The clip's language.
    static constexpr std::string_view language = ModelCatalog::gpuWordCheckClipLanguage;

    // One engine to check: the engine name keys it ("whisper.cpp", "sherpa-onnx" or the MLX
    // engine), gpu may use the GPU, cpu runs the same model family on the CPU only, policy is
    // the GPU side's.
    struct Pair {
        std::string engine;
        std::shared_ptr<TranscriptionEngine> gpu;
        std::shared_ptr<TranscriptionEngine> cpu;
        GpuPolicy policy;
    };

    struct Outcome {
        enum class Kind { waitingForClip, finished };
        Kind kind = Kind::finished;
        // For waitingForClip: true once the clip package is anything but not installed. Builds
        // the package afresh on each call; any thread.
        std::function<bool()> isInstalled;

        static Outcome finished() { return {}; }
        static Outcome waitingForClip(std::function<bool()> isInstalled);
    };

    // catalog: the packages looked at (the built-in catalog unless a test gives its own).
    GpuWordCheck(std::filesystem::path modelsRoot, Hosts hosts,
                 std::vector<ModelCatalog::Entry> catalog = ModelCatalog::entries());

    // The whole check: finished when no pair is pending, the catalog has no clip, the clip
    // failed its check or is no 16 kHz mono 16-bit PCM WAV, or after the pending pairs ran (or
    // the token was cancelled between them); waitingForClip while the clip is not installed.
    // Never throws but for lack of memory.
    Outcome run(const std::shared_ptr<TranscriptionCancellation>& cancellation) const;
    // The pairs that need a check now, at most one per engine (the first installed package of
    // the catalog's parakeet routes wins), sorted by engine name. Logs nothing of its own.
    std::vector<Pair> pending() const;
    // Runs the pair on the clip (16 kHz mono 16-bit little-endian PCM), GPU side first, and hands
    // the verdict to the policy's word check. A run that throws, or a CPU that hears no words,
    // records nothing. Never throws but for lack of memory.
    void check(const Pair& pair, std::span<const std::uint8_t> clip,
               const std::shared_ptr<TranscriptionCancellation>& cancellation) const;

    // The samples of a WAV file in exactly the clip's format (integer PCM, one channel,
    // 16,000 per second, 16 bits); none for anything else. Any thread.
    static std::optional<std::vector<std::uint8_t>> pcm(std::span<const std::uint8_t> wav);
    // The words of a text: lower-cased (Unicode default case mapping), split at every
    // user-perceived character that is neither a letter nor a number, empty pieces dropped.
    static Words words(std::string_view text);
    // The words of a result's segment texts joined with single spaces.
    static Words words(const TranscriptionEngineResult& result);
    // The word edit distance (insertions, deletions and substitutions of whole words).
    static std::size_t distance(const Words& first, const Words& second);

  private:
    const ModelCatalog::Entry* catalogEntry(std::string_view backendID) const;
    std::optional<Pair> pairFor(const ModelCatalog::Entry& entry,
                                const InstalledModelPackage& package) const;
    std::optional<Pair> mlxPair(const ModelCatalog::Entry& entry,
                                const InstalledModelPackage& cpuModel) const;
    std::optional<std::vector<std::uint8_t>> clipSamples(const InstalledModelPackage& clip) const;

    std::filesystem::path modelsRoot_;
    Hosts hosts_;
    std::vector<ModelCatalog::Entry> catalog_;
};

}  // namespace kavri
