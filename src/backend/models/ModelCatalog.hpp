#pragma once
// The fixed, built-in list of the model packages the companion may run, with the small look-ups
// over it. A package is a set of files with exact sizes and SHA-256 digests, its licence and
// attribution, where its files are fetched, and the settings engines and the language router
// take from it. Program data: built once on first use, never changed, shared by every thread
// without a lock. Every operation is a pure function of the catalog and its arguments; none
// fails.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::ModelCatalog {

// What a file is to its engine.
enum class FileRole {
    encoder,
    weights,
    decoder,
    joiner,
    tokens,
    segmentation,
    embedding,
    diarization
};
// The role's name ("encoder", ...), and the role named by a text (none for any other text).
std::string_view rawValue(FileRole role) noexcept;
std::optional<FileRole> fileRole(std::string_view text) noexcept;

// Where files are fetched: a repository on the model hub at a fixed revision (40 lower-case
// hexadecimal digits). The hub's host is the fetcher's.
struct Source {
    std::string repository{};
    std::string revision{};

    static Source huggingFace(std::string repository, std::string revision);
    bool operator==(const Source&) const = default;
};

struct File {
    std::string name{};    // inside the package folder
    std::string sha256{};  // 64 lower-case hexadecimal digits
    std::int64_t byteCount = 0;
    std::optional<FileRole> role{};
    std::optional<Source> source{};           // present when the file names its own source
    std::optional<std::string> remotePath{};  // the file's path inside the repository

    bool operator==(const File&) const = default;
};

// Whether a transcription package is multilingual or made for its languages; values order by
// their numbers.
enum class Specialisation { multilingual = 0, language = 1 };
// The value of a number; none for anything but 0 and 1.
std::optional<Specialisation> specialisation(std::int64_t number) noexcept;

// The engine family that runs a transcription package.
enum class Runner { sherpaParakeet, whisperCpp };
inline constexpr std::array<Runner, 2> runners = {Runner::sherpaParakeet, Runner::whisperCpp};
// "sherpa-onnx" or "whisper.cpp": the text route speeds key an engine's device by.
std::string_view engine(Runner runner) noexcept;

// How a transcription package is chosen by language.
struct Routing {
    std::string routedBy{};                // the routed backend that may choose the package
    std::vector<std::string> languages{};  // lower-case language codes it transcribes
    Specialisation specialisation = Specialisation::multilingual;
    Runner runner = Runner::whisperCpp;
    std::optional<std::int64_t> minimumScore{};  // the least computer score; none: no minimum

    // Without a minimum every score and no score; with one, a score of at least the minimum.
    bool admits(std::optional<std::int64_t> score) const noexcept;
    bool operator==(const Routing&) const = default;
};

struct SpeakerClustering {
    double threshold = 0;
    double minDurationOnSeconds = 0;   // the least stretch of speech
    double minDurationOffSeconds = 0;  // the least stretch of silence

    bool operator==(const SpeakerClustering&) const = default;
};

struct SpeakerLimit {
    std::int64_t speakers = 0;  // the most speakers the package's engine tells apart
    std::string fallbackID{};   // the speaker package to fall back to beyond that

    bool operator==(const SpeakerLimit&) const = default;
};

// How word times are found: by aligning tokens with a named preset of the whisper.cpp model
// (alignmentPreset present), or from the engine's own time stamps (absent).
struct LineTimes {
    std::optional<std::string> alignmentPreset{};

    static LineTimes wordAlignment(std::string preset);
    static LineTimes timestamps();
    bool operator==(const LineTimes&) const = default;
};

// A package's twin that runs on the GPU, and the GPU engine that runs it.
struct GpuVariant {
    std::string packageID{};
    std::string engine{};

    bool operator==(const GpuVariant&) const = default;
};

// A backend that chooses its package per recording language, and the spoken-language
// identifier package it uses.
struct RoutedBackend {
    std::string backendID{};
    std::string identifierID{};

    bool operator==(const RoutedBackend&) const = default;
};

struct Entry {
    std::string backendID{};  // "local:" and a path; also the backend id engines run it under
    std::string license{};
    std::string attribution{};  // one sentence
    std::vector<File> files{};  // never empty
    bool runsOnGpuProvider = false;
    std::optional<Source> source{};  // for every file that names no source of its own
    std::optional<std::string> modelIdentity{};
    std::optional<Routing> routing{};
    std::optional<SpeakerClustering> speakerClustering{};
    std::optional<SpeakerLimit> speakerLimit{};
    LineTimes lineTimes{};
    std::optional<std::string> chatTemplate{};  // a notes model's Jinja chat template
    std::optional<std::string> stylePrompt{};   // earlier text that sets a model's style
    std::optional<GpuVariant> gpuVariant{};

    // The first file with the role, or none (files without a role never match); points into
    // this entry.
    const File* file(FileRole role) const noexcept;
    // The file that identifies the model: the weights file, else the encoder file, else the
    // first file. Engines record its digest beside modelIdentity.
    const File& identityFile() const noexcept;
    // The sum of the files' sizes.
    std::int64_t byteCount() const noexcept;
    // Whether every file has a source, its own or the package's.
    bool isPublished() const noexcept;

    bool operator==(const Entry&) const = default;
};

inline constexpr std::string_view parakeetBackendID = "local:parakeet";  // routed; no entry
inline constexpr std::string_view parakeetV2BackendID = "local:nvidia/parakeet-tdt-0.6b-v2";
inline constexpr std::string_view parakeetV2MlxBackendID =
    "local:mlx-community/parakeet-tdt-0.6b-v2";
inline constexpr std::string_view smallDanishBackendID = "local:qernod91/whisper-small-danish";
inline constexpr std::string_view vedeBackendID = "local:qernod91/vede-v0.2";
inline constexpr std::string_view vedeStyleSentence = "Hej. Vi starter mødet nu, og alle er her.";
inline constexpr std::string_view languageIdentifierID = "local:language-id/whisper-small";
inline constexpr std::string_view speakersBackendID =
    "local:speakers/pyannote-segmentation-3.0-titanet-small";
inline constexpr std::string_view nemotronSpeakersBackendID =
    "local:speakers/nemotron-3-diarization";
inline constexpr std::string_view outlineModelID = "local:outlines/qwen3.5-4b-q4_k_m";
inline constexpr std::string_view gpuWordCheckClipID = "local:check/gpu-words";
inline constexpr std::string_view gpuWordCheckClipLanguage = "en";
// The MLX speech engine that runs the parakeet package's GPU twin: the name under which the
// accelerator selection record keeps that engine's choice, which package selection compares.
inline constexpr std::string_view mlxEngine = "mlx";
inline constexpr std::string_view modelRepository = "qernod91/kavri";
inline constexpr std::string_view modelRevision = "7e71b06cde86c616df1039e1d9024771be0db1ac";
// A route measured slower than this (seconds of audio per second of work) is too slow.
inline constexpr double leastRouteSpeed = 4.0;

// The nine packages, in the catalog's order.
const std::vector<Entry>& entries();
// The entry whose backend id is exactly the text; none otherwise (no aliases: the routed
// "local:parakeet" and cloud ids have none).
const Entry* entry(std::string_view backendID) noexcept;

const std::vector<RoutedBackend>& routedBackends();
// The routed backend whose id is exactly the text; none otherwise.
const RoutedBackend* routedBackend(std::string_view backendID) noexcept;
// The entries of the list, in list order, whose routing names the routed backend.
std::vector<Entry> routes(std::string_view routedBackendID, const std::vector<Entry>& entries);

// The languages of every routed package ("da", "en").
const std::set<std::string, std::less<>>& recordingLanguages();
// True for "auto" and for a recording language, compared exactly (case matters).
bool acceptsRecordingLanguage(std::string_view language);
// The first non-empty piece of the locale cut at "-", lower-cased, when it is "auto" or a
// recording language; none otherwise ("da-DK" gives "da", "en_US" none).
std::optional<std::string> recordingLanguage(std::string_view locale);

}  // namespace kavri::ModelCatalog
