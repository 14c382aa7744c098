/*
 * Checks once per GPU engine that its words on a reference clip match its CPU twin's, and records
 * the verdict through the engine's GpuPolicy. run gathers pending pairs (installed parakeet routes
 * whose policy still needs a check, at most one per engine), then makes sure the clip package is
 * installed and parses as 16 kHz mono 16-bit PCM WAV. Each pair transcribes the samples on the GPU
 * engine and on a CPU-only engine; both texts are split into lowercase words and compared by word
 * edit distance. A clip that is not installed yet gives waitingForClip with a probe the caller can
 * poll.
 */
#include "inference/runtime/GpuWordCheck.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <numeric>
#include <utility>

#include "backend/models/InstalledModelPackage.hpp"
#include "inference/engines/MlxParakeetEngine.hpp"
#include "inference/engines/SherpaParakeetEngine.hpp"
#include "inference/engines/WhisperCppEngine.hpp"
#include "logging/KavriLog.hpp"
#include "platform/system/WholeFile.hpp"
#include "platform/text/UnicodeCounts.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"

namespace kavri {

namespace {

// Log area of every line this check writes.
constexpr std::string_view logArea = "accelerators";

using Availability = TranscriptionEngineAvailability;

// Little-endian reads at offsets the caller has checked to lie inside the bytes.
std::uint64_t littleEndian(std::span<const std::uint8_t> bytes, std::uint64_t at, int width) {
    std::uint64_t value = 0;
    // Folds from the highest offset down, so the first byte is least significant: bytes 0x80 0x3E
    // with width 2 give 0x3E80, 16,000.
    for (int index = width - 1; index >= 0; --index) value = (value << 8) | bytes[at + index];
    return value;
}

// Whether the four bytes at the offset spell the chunk id (read as one little-endian number,
// which also lets a fuzzer see the comparison whole).
bool hasId(std::span<const std::uint8_t> bytes, std::uint64_t at, std::string_view id) {
    std::uint64_t wanted = 0;
    for (int index = 3; index >= 0; --index) {
        // Packs the id's four characters the same way, so equal numbers mean equal bytes; id must
        // have at least four characters.
        wanted = (wanted << 8) | static_cast<std::uint8_t>(id[static_cast<std::size_t>(index)]);
    }
    return littleEndian(bytes, at, 4) == wanted;
}

// The format the clip must have: integer PCM, one channel, 16,000 samples per second, 16 bits.
bool isClipFormat(std::span<const std::uint8_t> bytes, std::uint64_t body, std::uint64_t size) {
    // Offsets of the standard WAV fmt body: format tag 1 at 0, channels at 2, sample rate at 4,
    // bits per sample at 14; size >= 16 keeps those reads inside the chunk.
    return size >= 16 && littleEndian(bytes, body, 2) == 1 &&
           littleEndian(bytes, body + 2, 2) == 1 && littleEndian(bytes, body + 4, 4) == 16000 &&
           littleEndian(bytes, body + 14, 2) == 16;
}

// A user-perceived character that belongs to a word: its first scalar is a letter or a number.
bool isWordCharacter(std::string_view character) {
    std::size_t index = 0;
    // Only the first scalar decides, so a letter followed by combining marks still counts as one
    // word character.
    const char32_t first = utf8::decodeReplacing(character, index);
    return unicode::isAlphabetic(first) || unicode::hasNumericType(first);
}

bool matched(std::size_t gpuWords, std::size_t cpuWords, std::size_t distance) {
    // Matched when ten times the distance is at most the longer word count: 20 words with 2 apart
    // match, with 3 apart they do not.
    return static_cast<std::uint64_t>(std::max(gpuWords, cpuWords)) >=
           10 * static_cast<std::uint64_t>(distance);
}

template <typename Engine>
std::shared_ptr<TranscriptionEngine> engineOn(const InstalledModelPackage& package,
                                              const LocalEngineHost& host, const GpuPolicy& gpu) {
    // The engine gets the host's runtime and runner with the given policy; the same host with
    // cpuOnly gives the CPU twin.
    return std::make_shared<Engine>(package, host.runtime, host.runner, gpu);
}

}  // namespace

GpuWordCheck::Outcome GpuWordCheck::Outcome::waitingForClip(std::function<bool()> isInstalled) {
    return {Kind::waitingForClip, std::move(isInstalled)};
}

GpuWordCheck::GpuWordCheck(std::filesystem::path modelsRoot, Hosts hosts,
                           std::vector<ModelCatalog::Entry> catalog)
    : modelsRoot_(std::move(modelsRoot)), hosts_(std::move(hosts)), catalog_(std::move(catalog)) {}

const ModelCatalog::Entry* GpuWordCheck::catalogEntry(std::string_view backendID) const {
    // First entry with the exact backend ID; nullptr when absent.
    const auto found = std::find_if(catalog_.begin(), catalog_.end(), [&](const auto& entry) {
        return entry.backendID == backendID;
    });
    return found == catalog_.end() ? nullptr : &*found;
}

GpuWordCheck::Outcome GpuWordCheck::run(
    const std::shared_ptr<TranscriptionCancellation>& cancellation) const {
    // Pending pairs come first, so the clip is not opened when nothing needs a check.
    const auto pairs = pending();
    if (pairs.empty()) return Outcome::finished();
    const ModelCatalog::Entry* clipEntry = catalogEntry(ModelCatalog::gpuWordCheckClipID);
    // A catalog without the clip entry ends the check without a log line.
    if (clipEntry == nullptr) return Outcome::finished();
    const InstalledModelPackage clip(modelsRoot_, *clipEntry);
    switch (clip.state()) {
        case Availability::notInstalled:
            KavriLog::info(logArea,
                           "the GPU word check's clip is not installed: the check waits for its "
                           "fetch");
            // The probe copies the root and entry so it outlives this object, and turns true once
            // the clip is installed or failed.
            return Outcome::waitingForClip([root = modelsRoot_, entry = *clipEntry] {
                return InstalledModelPackage(root, entry).state() != Availability::notInstalled;
            });
        case Availability::failed:
            KavriLog::warning(logArea,
                              "the GPU word check's clip failed its check: no check runs until it "
                              "is fetched again");
            return Outcome::finished();
        case Availability::installed:
            break;
    }
    const auto samples = clipSamples(clip);
    if (!samples) {
        KavriLog::warning(logArea,
                          "the GPU word check's clip is installed but is not 16 kHz mono sound: "
                          "no check runs");
        return Outcome::finished();
    }
    for (const auto& pair : pairs) {
        // Checked only between pairs; a pair already started gets the cancellation through the
        // engines. cancellation must be non-null.
        if (cancellation->isCancelled()) break;
        check(pair, *samples, cancellation);
    }
    return Outcome::finished();
}

std::optional<std::vector<std::uint8_t>> GpuWordCheck::clipSamples(
    const InstalledModelPackage& clip) const {
    const auto& files = clip.entry().files;
    // Only the package's first file is used as the clip.
    if (files.empty()) return std::nullopt;
    try {
        const auto file = clip.verifiedFile(files.front().name);
        // Reads the size the catalog declares, with a negative byteCount treated as zero; no bytes
        // means no clip.
        const auto bytes = WholeFile::readSized(
            file, static_cast<std::size_t>(std::max<std::int64_t>(files.front().byteCount, 0)));
        if (!bytes) return std::nullopt;
        return pcm({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
    } catch (const std::exception&) {
        // Every failure here means the same to the check: no usable clip, which run says.
        return std::nullopt;
    }
}

std::vector<GpuWordCheck::Pair> GpuWordCheck::pending() const {
    // Keyed by engine name: at most one pair per engine, and the result comes out sorted by that
    // name.
    std::map<std::string, Pair, std::less<>> pairs;
    for (const auto& entry : ModelCatalog::routes(ModelCatalog::parakeetBackendID, catalog_)) {
        const InstalledModelPackage package(modelsRoot_, entry);
        if (package.state() != Availability::installed) continue;
        auto pair = pairFor(entry, package);
        // A package whose engine already has a pair is skipped before its policy is asked, so
        // needsWordCheck runs at most once per engine here.
        if (!pair || pairs.contains(pair->engine) || !pair->policy.needsWordCheck()) continue;
        auto engine = pair->engine;
        pairs.emplace(std::move(engine), std::move(*pair));
    }
    std::vector<Pair> sorted;
    for (auto& [engine, pair] : pairs) sorted.push_back(std::move(pair));
    return sorted;
}

std::optional<GpuWordCheck::Pair> GpuWordCheck::pairFor(
    const ModelCatalog::Entry& entry, const InstalledModelPackage& package) const {
    // whisper.cpp routes pair the host's GPU policy with a cpuOnly twin on the same package.
    if (entry.routing->runner == ModelCatalog::Runner::whisperCpp) {
        const auto host = hosts_(LocalEngine::whisper);
        return Pair{std::string(LocalEngine::whisper),
                    engineOn<WhisperCppEngine>(package, host, host.gpu),
                    engineOn<WhisperCppEngine>(package, host, GpuPolicy::cpuOnly()), host.gpu};
    }
    const auto host = hosts_(LocalEngine::sherpa);
    // Sherpa pairs only when the model declares a GPU provider and the host would choose one for a
    // single transcription window; asking may log why the run stays on the CPU.
    if (entry.runsOnGpuProvider && host.gpu.provider(SherpaWorkload::transcription, 1) != "cpu") {
        return Pair{std::string(LocalEngine::sherpa),
                    engineOn<SherpaParakeetEngine>(package, host, host.gpu),
                    engineOn<SherpaParakeetEngine>(package, host, GpuPolicy::cpuOnly()), host.gpu};
    }
    return mlxPair(entry, package);
}

std::optional<GpuWordCheck::Pair> GpuWordCheck::mlxPair(
    const ModelCatalog::Entry& entry, const InstalledModelPackage& cpuModel) const {
    // An MLX pair needs a GPU variant run by mlx, that variant in the catalog and installed, and
    // enough free GPU memory; its CPU twin is sherpa on the original package.
    if (!entry.gpuVariant || entry.gpuVariant->engine != LocalEngine::mlx()) return std::nullopt;
    const ModelCatalog::Entry* variant = catalogEntry(entry.gpuVariant->packageID);
    if (variant == nullptr) return std::nullopt;
    const InstalledModelPackage gpuModel(modelsRoot_, *variant);
    const auto mlx = hosts_(LocalEngine::mlx());
    if (gpuModel.state() != Availability::installed ||
        !mlx.gpu.usesGpu(MlxParakeetEngine::requiredBytes)) {
        return std::nullopt;
    }
    const auto sherpa = hosts_(LocalEngine::sherpa);
    return Pair{std::string(LocalEngine::mlx()),
                std::make_shared<MlxParakeetEngine>(gpuModel, mlx.runtime, mlx.runner),
                engineOn<SherpaParakeetEngine>(cpuModel, sherpa, GpuPolicy::cpuOnly()), mlx.gpu};
}

void GpuWordCheck::check(const Pair& pair, std::span<const std::uint8_t> clip,
                         const std::shared_ptr<TranscriptionCancellation>& cancellation) const {
    const auto& wordCheck = pair.policy.wordCheck();
    // Logs under the word check's module when there is one, else the engine name.
    const std::string name = wordCheck ? wordCheck->module : pair.engine;
    KavriLog::info(logArea, "the GPU word check of " + name + " begins");
    const EngineProgressCallback ignored = [](const EngineProgress&) {};
    Words gpu, cpu;
    try {
        // GPU first, then CPU; a throw from either, cancellation included, leaves no verdict for
        // this engine, so it stays pending.
        gpu = words(pair.gpu->transcribe(clip, language, cancellation, ignored));
        cpu = words(pair.cpu->transcribe(clip, language, cancellation, ignored));
    } catch (const std::exception& error) {
        KavriLog::info(logArea, "the GPU word check of " + name + " did not finish (" +
                                    InstalledModelPackage::reason(error) + "): no verdict");
        return;
    }
    // Without CPU words, two empty transcripts would count as matched (0 >= 0), so nothing is
    // recorded.
    if (cpu.empty()) {
        KavriLog::info(logArea,
                       "the CPU heard no words in the clip: " + name + " keeps no verdict");
        return;
    }
    const std::size_t apart = distance(gpu, cpu);
    KavriLog::info(logArea, name + ": " + std::to_string(gpu.size()) + " words on the GPU, " +
                                std::to_string(cpu.size()) + " on the CPU, " +
                                std::to_string(apart) + " apart");
    pair.policy.recordWordCheck(matched(gpu.size(), cpu.size(), apart));
}

std::optional<std::vector<std::uint8_t>> GpuWordCheck::pcm(std::span<const std::uint8_t> wav) {
    const std::uint64_t n = wav.size();
    // Needs "RIFF" at 0 and "WAVE" at 8, and at least 20 bytes so the first chunk header at 12 can
    // be read.
    if (n < 12 || !hasId(wav, 0, "RIFF") || !hasId(wav, 8, "WAVE") || n < 20) return std::nullopt;
    bool formatSeen = false;
    std::uint64_t chunk = 12;
    for (;;) {
        // Reading the header is in range: the entry test and the test at the loop's end keep chunk
        // + 8 within the bytes.
        const std::uint64_t size = littleEndian(wav, chunk + 4, 4);
        const std::uint64_t body = chunk + 8;
        // A chunk body running past the end refuses the whole file.
        if (body + size > n) return std::nullopt;
        if (hasId(wav, chunk, "fmt ")) {
            // Every fmt chunk met must describe the clip format; it has to come before the data
            // chunk.
            if (!isClipFormat(wav, body, size)) return std::nullopt;
            formatSeen = true;
        } else if (hasId(wav, chunk, "data")) {
            // Data before any fmt chunk, or empty data, is refused; the first data chunk ends the
            // walk.
            if (!formatSeen || size == 0) return std::nullopt;
            const auto samples = wav.subspan(body, size);
            return std::vector<std::uint8_t>(samples.begin(), samples.end());
        }
        // Chunk bodies are padded to even length: a body of 5 bytes puts the next chunk 6 bytes
        // on.
        chunk = body + size + size % 2;
        if (chunk + 8 > n) return std::nullopt;
    }
}

GpuWordCheck::Words GpuWordCheck::words(std::string_view text) {
    // Lowercases once, then walks user-perceived characters; any character that is not a word
    // character ends a word, so "Don't stop" gives "don", "t", "stop".
    const std::string lower = unicode::lowercased(text);
    Words found;
    std::string word;
    for (const std::string_view character : unicode::graphemes(lower)) {
        if (isWordCharacter(character)) {
            word += character;
        } else if (!word.empty()) {
            found.push_back(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) found.push_back(std::move(word));
    return found;
}

GpuWordCheck::Words GpuWordCheck::words(const TranscriptionEngineResult& result) {
    std::string joined;
    for (const auto& segment : result.segments) {
        // Segments are joined by one space so words at segment edges do not fuse; the address test
        // skips the space before the first.
        if (&segment != &result.segments.front()) joined += ' ';
        joined += segment.text();
    }
    return words(joined);
}

std::size_t GpuWordCheck::distance(const Words& first, const Words& second) {
    // Word-level edit distance kept in one row: after step i, row[j] is the distance between the
    // first i words of first and the first j of second; ["a","b","c"] against ["a","c"] gives 1.
    std::vector<std::size_t> row(second.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 1; i <= first.size(); ++i) {
        // Holds the previous row's value at j - 1, the diagonal, before row[j - 1] is overwritten.
        std::size_t aboveLeft = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= second.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min(
                {row[j - 1] + 1, above + 1, aboveLeft + (first[i - 1] == second[j - 1] ? 0 : 1)});
            aboveLeft = above;
        }
    }
    // With second empty the row has one cell and the answer is first.size().
    return row.back();
}

}  // namespace kavri
