/*
 * Builds the fixed catalog of model packages once, on the first call to entries, and answers
 * look-ups over it. buildEntries assembles each Entry from small helpers that fill in files,
 * routing and sources. entries keeps the result in a function-local static, so entry, routes and
 * the recording-language set all read that one vector. The language set is derived from the routed
 * entries on its own first use, so it follows whatever the catalog holds. recordingLanguage cuts a
 * locale to its first piece and keeps it only when acceptsRecordingLanguage does.
 */
#include "backend/models/ModelCatalog.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <utility>

#include "platform/text/RawValues.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "rules/language/SpokenLanguageRule.hpp"

namespace kavri::ModelCatalog {

namespace {

// Paired by position with fileRoleNames for fileRole's look-up. The names must also follow the
// FileRole enumerators' order, because rawValue indexes them by the enumerator's value. Reordering
// either array or the enum breaks one of the two conversions.
constexpr std::array<FileRole, 8> fileRoles = {
    FileRole::encoder, FileRole::weights,      FileRole::decoder,   FileRole::joiner,
    FileRole::tokens,  FileRole::segmentation, FileRole::embedding, FileRole::diarization};
// Holds eight names, one per enumerator, so a new role means extending the enum and both arrays
// together.
constexpr std::array<std::string_view, 8> fileRoleNames = {
    "encoder", "weights",      "decoder",   "joiner",
    "tokens",  "segmentation", "embedding", "diarization"};

// The ChatML turn format of the notes model. Every turn is "<|im_start|>", the role, a line
// break, the trimmed text, "<|im_end|>" and a line break; the generation prompt always carries an
// empty reasoning block, so the model answers without reasoning.
constexpr std::string_view qwenChatTemplate = R"jinja({%- macro content_text(content) -%}
{%- if content is string -%}
{{- content -}}
{%- elif content is iterable and content is not mapping -%}
{%- for part in content -%}
{%- if part.type == 'image' or 'image' in part or 'image_url' in part -%}
{{- '<|vision_start|><|image_pad|><|vision_end|>' -}}
{%- elif part.type == 'video' or 'video' in part -%}
{{- '<|vision_start|><|video_pad|><|vision_end|>' -}}
{%- elif 'text' in part -%}
{{- part.text -}}
{%- endif -%}
{%- endfor -%}
{%- endif -%}
{%- endmacro -%}
{%- set state = namespace(system='', first=0, last_query=-1) -%}
{%- if messages and messages[0].role == 'system' -%}
{%- set state.system = content_text(messages[0].content) | trim -%}
{%- set state.first = 1 -%}
{%- endif -%}
{%- for message in messages -%}
{%- if message.role == 'user' and not (content_text(message.content) | trim).startswith('<tool_response>') -%}
{%- set state.last_query = loop.index0 -%}
{%- endif -%}
{%- endfor -%}
{%- if tools -%}
{{- '<|im_start|>system\n# Tools\n\nYou may call one or more of these functions to answer the request.\nEach function is described as JSON between <tools> and </tools>:\n<tools>' -}}
{%- for tool in tools -%}
{{- '\n' + (tool | tojson) -}}
{%- endfor -%}
{{- '\n</tools>\n\nTo call a function, answer with one block of this form for each call, and nothing after the last block:\n<tool_call>\n<function=the_function_name>\n<parameter=the_parameter_name>\nthe parameter value\n</parameter>\n</function>\n</tool_call>\nGive every required parameter; a value may span several lines.' -}}
{%- if state.system -%}
{{- '\n\n' + state.system -}}
{%- endif -%}
{{- '<|im_end|>\n' -}}
{%- elif state.first == 1 -%}
{{- '<|im_start|>system\n' + state.system + '<|im_end|>\n' -}}
{%- endif -%}
{%- for message in messages[state.first:] -%}
{%- set index = loop.index0 + state.first -%}
{%- set text = content_text(message.content) | trim -%}
{%- if message.role == 'system' -%}
{{- raise_exception('System message must be at the beginning.') -}}
{%- elif message.role == 'user' -%}
{{- '<|im_start|>user\n' + text + '<|im_end|>\n' -}}
{%- elif message.role == 'assistant' -%}
{%- set reasoning = '' -%}
{%- if message.reasoning_content is string -%}
{%- set reasoning = message.reasoning_content | trim -%}
{%- elif '</think>' in text -%}
{%- set reasoning = text.split('</think>')[0].split('<think>')[-1] | trim -%}
{%- set text = text.split('</think>')[-1] | trim -%}
{%- endif -%}
{{- '<|im_start|>assistant\n' -}}
{%- if index > state.last_query -%}
{{- '<think>\n' + reasoning + '\n</think>\n\n' -}}
{%- endif -%}
{{- text -}}
{%- if message.tool_calls -%}
{%- for call in message.tool_calls -%}
{%- set call = call.function if call.function else call -%}
{%- if text or not loop.first -%}
{{- '\n' -}}
{%- endif -%}
{{- '<tool_call>\n<function=' + call.name + '>\n' -}}
{%- if call.arguments is mapping -%}
{%- for name, value in call.arguments.items() -%}
{{- '<parameter=' + name + '>\n' -}}
{%- if value is string -%}
{{- value -}}
{%- else -%}
{{- value | tojson -}}
{%- endif -%}
{{- '\n</parameter>\n' -}}
{%- endfor -%}
{%- endif -%}
{{- '</function>\n</tool_call>' -}}
{%- endfor -%}
{%- endif -%}
{{- '<|im_end|>\n' -}}
{%- elif message.role == 'tool' -%}
{%- if loop.first or messages[index - 1].role != 'tool' -%}
{{- '<|im_start|>user' -}}
{%- endif -%}
{{- '\n<tool_response>\n' + text + '\n</tool_response>' -}}
{%- if loop.last or messages[index + 1].role != 'tool' -%}
{{- '<|im_end|>\n' -}}
{%- endif -%}
{%- endif -%}
{%- endfor -%}
{%- if add_generation_prompt -%}
{{- '<|im_start|>assistant\n<think>\n\n</think>\n\n' -}}
{%- endif -%}
)jinja";

// Every package source and every own-source file in this catalog points at the same repository and
// revision. Each call returns a new Source value, so each File and Entry holds its own copy.
Source catalogSource() {
    return Source::huggingFace(std::string(modelRepository), std::string(modelRevision));
}

// A file fetched from its package's source.
File packageFile(std::string name, std::optional<FileRole> role, std::int64_t byteCount,
                 std::string sha256, std::string remotePath) {
    // Leaves source empty, so the file takes its entry's source, and isPublished then depends on
    // the entry having one.
    return File{.name = std::move(name),
                .sha256 = std::move(sha256),
                .byteCount = byteCount,
                .role = role,
                .source = std::nullopt,
                .remotePath = std::move(remotePath)};
}

// A file that names its own source.
File ownSourceFile(std::string name, std::optional<FileRole> role, std::int64_t byteCount,
                   std::string sha256, std::string remotePath) {
    File file =
        packageFile(std::move(name), role, byteCount, std::move(sha256), std::move(remotePath));
    // Gives the file its own source, the same repository and revision as the catalog's. The file
    // then counts as published even in an entry without a package source, as in both speaker
    // packages.
    file.source = catalogSource();
    return file;
}

Routing parakeetRouting(std::string language, Runner runner,
                        std::optional<std::int64_t> minimumScore) {
    // Every package built here is chosen by the parakeet routed backend and is specialised to
    // exactly one language. It carries the given runner and the optional minimum score.
    return Routing{.routedBy = std::string(parakeetBackendID),
                   .languages = {std::move(language)},
                   .specialisation = Specialisation::language,
                   .runner = runner,
                   .minimumScore = minimumScore};
}

std::vector<Entry> buildEntries() {
    std::vector<Entry> all;
    // Danish, run by whisper.cpp with no minimum score, so Routing::admits accepts any score or
    // none. Its only file has no role, so identityFile falls back to it as the first file.
    all.push_back(Entry{
        .backendID = std::string(smallDanishBackendID),
        .license = "MIT",
        .attribution = "whisper-small-danish by ravnseltor, a Danish fine-tune of OpenAI's "
                       "Whisper small, licensed MIT; converted to ggml by whisper.cpp's script.",
        .files = {packageFile("ggml-whisper-small-danish-f16.bin", std::nullopt, 487601984,
                              "f5cc3b03b53a60b1fce15a4e63abfd91da9723d67d2c2d42586f97ef9729d4e5",
                              "danish/whisper-small-danish/ggml-whisper-small-danish-f16.bin")},
        .source = catalogSource(),
        .modelIdentity = "whisper-small-danish",
        .routing = parakeetRouting("da", Runner::whisperCpp, std::nullopt),
        .lineTimes = LineTimes::wordAlignment("small"),
    });
    // Also Danish, but with a minimum score of 60: admits rejects a missing score and 59, and
    // accepts 60 or more.
    all.push_back(Entry{
        .backendID = std::string(vedeBackendID),
        .license = "Apache-2.0",
        .attribution = "vede-v0.2 by the Danish Foundation Models project, a Danish fine-tune "
                       "of OpenAI's Whisper large-v3-turbo, licensed Apache-2.0; converted to "
                       "ggml by whisper.cpp's script.",
        .files = {packageFile("ggml-vede-v0.2-f16.bin", std::nullopt, 1624555275,
                              "e5d05af921c39bf460d05f445b330b5d7eb7249f3bad2d27a48cdc50ad51f7da",
                              "danish/vede-v0.2/ggml-vede-v0.2-f16.bin")},
        .source = catalogSource(),
        .modelIdentity = "vede-v0.2",
        .routing = parakeetRouting("da", Runner::whisperCpp, 60),
        .lineTimes = LineTimes::wordAlignment("large.v3.turbo"),
        .stylePrompt = std::string(vedeStyleSentence),
    });
    // The five file names share this folder inside the repository. The path ends in a slash so
    // each name can be appended directly.
    const std::string parakeetPath = "english/parakeet-tdt-0.6b-v2/";
    // Routed for English through the sherpa-onnx runner. identityFile picks encoder.weights, the
    // one file with the weights role, ahead of encoder.onnx. gpuVariant names the next entry by
    // its backend id, which entry() can resolve.
    all.push_back(Entry{
        .backendID = std::string(parakeetV2BackendID),
        .license = "CC-BY-4.0",
        .attribution = "Parakeet TDT 0.6B v2 by NVIDIA, licensed CC-BY-4.0; exported to ONNX at "
                       "full precision with sherpa-onnx's export script (changed from the "
                       "original).",
        .files = {packageFile("encoder.onnx", FileRole::encoder, 41838346,
                              "304f2a4a52d24d9f5774a57220ffa62e6f51f9fb4b4a44b8f4389bb931860da1",
                              parakeetPath + "encoder.onnx"),
                  packageFile("encoder.weights", FileRole::weights, 2435420160,
                              "90cd4bb6c9b60496d49be9bec3a844f4e9bf22c62a45ea93f391cc00f9a47cfe",
                              parakeetPath + "encoder.weights"),
                  packageFile("decoder.onnx", FileRole::decoder, 28883664,
                              "4eaaa292de2a2855e9b97340ac81d69646362100becb6b4d7cd5e1b0431cf48e",
                              parakeetPath + "decoder.onnx"),
                  packageFile("joiner.onnx", FileRole::joiner, 6907577,
                              "31b3e5bb13084d70b8eef2302eee5b10bfd077e5e0b28886458fcee952f350d7",
                              parakeetPath + "joiner.onnx"),
                  packageFile("tokens.txt", FileRole::tokens, 9384,
                              "ec182b70dd42113aff6c5372c75cac58c952443eb22322f57bbd7f53977d497d",
                              parakeetPath + "tokens.txt")},
        .runsOnGpuProvider = true,
        .source = catalogSource(),
        .modelIdentity = "parakeet-tdt-0.6b-v2",
        .routing = parakeetRouting("en", Runner::sherpaParakeet, std::nullopt),
        .lineTimes = LineTimes::timestamps(),
        .gpuVariant = GpuVariant{.packageID = std::string(parakeetV2MlxBackendID),
                                 .engine = std::string(mlxEngine)},
    });
    const std::string mlxPath = "english/parakeet-tdt-0.6b-v2-mlx/";
    // Has no routing, so routes and recordingLanguages never include it; the parakeet entry
    // reaches it through its gpuVariant. byteCount sums to 36176 + 2471559904 = 2471596080, and
    // identityFile is model.safetensors because of its weights role.
    all.push_back(Entry{
        .backendID = std::string(parakeetV2MlxBackendID),
        .license = "CC-BY-4.0",
        .attribution = "Parakeet TDT 0.6B v2 by NVIDIA, licensed CC-BY-4.0; converted to MLX by "
                       "the mlx-community (changed from the original).",
        .files = {packageFile("config.json", std::nullopt, 36176,
                              "9bd323e60afe2615c983a5d9fc3a2c0470df2a03edf90c0f861bd59509d07264",
                              mlxPath + "config.json"),
                  packageFile("model.safetensors", FileRole::weights, 2471559904,
                              "b958c37a6baa6874a279108755c8f2818e27bf647d72d54800a234a421341dfe",
                              mlxPath + "model.safetensors")},
        .source = catalogSource(),
        .modelIdentity = "parakeet-tdt-0.6b-v2",
        .lineTimes = LineTimes::timestamps(),
    });
    const std::string identifierPath = "language-detection/sherpa-onnx-whisper-small/";
    // Has an encoder and a decoder but no weights file, so identityFile returns the encoder. It is
    // not routed; routedBackends names it as the parakeet backend's identifier.
    all.push_back(Entry{
        .backendID = std::string(languageIdentifierID),
        .license = "MIT or Apache-2.0",
        .attribution = "Whisper small by OpenAI, exported to ONNX and quantised to int8 by the "
                       "sherpa-onnx project.",
        .files = {packageFile("small-encoder.int8.onnx", FileRole::encoder, 112442483,
                              "4cbe7b22fa9026b843b60a68640c747de05bafb1a11b57edc0e66c232d9f33a9",
                              identifierPath + "small-encoder.int8.onnx"),
                  packageFile("small-decoder.int8.onnx", FileRole::decoder, 262226114,
                              "acad50b5c782696e91b55914cc5ab4f756f1532f76e22aa6fc615f39fb69a8ee",
                              identifierPath + "small-decoder.int8.onnx")},
        .source = catalogSource(),
        .modelIdentity = "sherpa-onnx-whisper-small-int8",
        .lineTimes = LineTimes::timestamps(),
    });
    // Has no package source, but each file carries its own, so isPublished holds. Neither file has
    // the weights or encoder role, so identityFile falls back to model.onnx, the first file.
    all.push_back(Entry{
        .backendID = std::string(speakersBackendID),
        .license = "MIT and Apache-2.0",
        .attribution = "pyannote segmentation 3.0 by CNRS (MIT), exported to ONNX by the "
                       "sherpa-onnx project; TitaNet small by NVIDIA under the NeMo toolkit "
                       "licence (Apache-2.0).",
        .files = {ownSourceFile("model.onnx", FileRole::segmentation, 5992913,
                                "220ad67ca923bef2fa91f2390c786097bf305bceb5e261d4af67b38e938e1079",
                                "speakers/pyannote-segmentation-3.0/model.onnx"),
                  ownSourceFile("nemo_en_titanet_small.onnx", FileRole::embedding, 40257283,
                                "ad4a1802485d8b34c722d2a9d04249662f2ece5d28a7a039063ca22f515a789e",
                                "speakers/titanet-small/nemo_en_titanet_small.onnx")},
        .runsOnGpuProvider = true,
        .speakerClustering =
            SpeakerClustering{
                .threshold = 1.1, .minDurationOnSeconds = 0.3, .minDurationOffSeconds = 0.5},
        .lineTimes = LineTimes::timestamps(),
    });
    // Its speaker limit names the entry above as the fallback, by backend id, so entry() finds the
    // fallback only while that entry stays in the catalog. Both files name their own source here
    // as well.
    all.push_back(Entry{
        .backendID = std::string(nemotronSpeakersBackendID),
        .license = "OpenMDW-1.1",
        .attribution = "Nemotron 3 Diarization by NVIDIA (OpenMDW License Agreement 1.1), 8-bit "
                       "GGUF for NeMo-Speech.cpp, unchanged.",
        .files = {ownSourceFile(
            "Nemotron-3-Diarization.q8_0.gguf", FileRole::diarization, 107012128,
            "08456d9e22cd9a323c0364d98375f3746d6e68507ebb705cd46438c534c7a3a1",
            "speakers/nemotron-3-diarization/Nemotron-3-Diarization.q8_0.gguf")},
        .speakerLimit = SpeakerLimit{.speakers = 8, .fallbackID = std::string(speakersBackendID)},
        .lineTimes = LineTimes::timestamps(),
    });
    // Carries the ChatML template defined above. In it, an assistant turn gets a reasoning block
    // only when it comes after the last user message that is not a tool response. Consecutive tool
    // messages merge into one user turn, each wrapped in tool_response tags. A system message
    // anywhere but first raises an error.
    all.push_back(Entry{
        .backendID = std::string(outlineModelID),
        .license = "Apache-2.0",
        .attribution = "Qwen3.5-4B by the Qwen team, Alibaba Cloud (Apache-2.0); converted to a "
                       "4-bit GGUF with llama.cpp (changed from the original).",
        .files = {packageFile("Qwen3.5-4B-Q4_K_M.gguf", std::nullopt, 2783446880,
                              "b1e6eccb2f6e70d07dd9d260f512f84e4808d224c1e35c38282c07691d649c0b",
                              "notes/qwen3.5-4b/Qwen3.5-4B-Q4_K_M.gguf")},
        .source = catalogSource(),
        .lineTimes = LineTimes::timestamps(),
        .chatTemplate = std::string(qwenChatTemplate),
    });
    // A short English clip rather than a model, with its language given by
    // gpuWordCheckClipLanguage. Its one file has no role, so identityFile returns the wav.
    all.push_back(Entry{
        .backendID = std::string(gpuWordCheckClipID),
        .license = "CC-PDDC",
        .attribution = "The opening of the Gettysburg Address (Abraham Lincoln, 1863), read for "
                       "LibriVox; public domain.",
        .files = {packageFile("gpu-word-check.wav", std::nullopt, 320044,
                              "2a93df1c588a78d7b2bd76045a9fb62156ca629d62f76967240930ed6956d0ac",
                              "checks/gpu-word-check/gpu-word-check.wav")},
        .source = catalogSource(),
        .lineTimes = LineTimes::timestamps(),
    });
    // This push order is the order entries() exposes. entry() and routes() walk it, and entry()
    // stops at the first match.
    return all;
}

// Reads entries(), which builds the catalog first if needed. The set drops duplicates, so the two
// Danish packages give a single "da" and the result is {"da", "en"}.
std::set<std::string, std::less<>> buildRecordingLanguages() {
    std::set<std::string, std::less<>> languages;
    for (const Entry& entry : entries()) {
        if (entry.routing)
            languages.insert(entry.routing->languages.begin(), entry.routing->languages.end());
    }
    return languages;
}

}  // namespace

std::string_view rawValue(FileRole role) noexcept {
    // Indexes by the enumerator's underlying value: encoder, which is 0, gives "encoder", and
    // diarization, which is 7, gives "diarization".
    return fileRoleNames[static_cast<std::size_t>(role)];
}

std::optional<FileRole> fileRole(std::string_view text) noexcept {
    // Finds the text among the names and returns the role at the same position in fileRoles.
    return caseWithRawValue(fileRoles, fileRoleNames, text);
}

Source Source::huggingFace(std::string repository, std::string revision) {
    return Source{.repository = std::move(repository), .revision = std::move(revision)};
}

// Follows the numbers the enum declares, 0 for multilingual and 1 for language; any other number,
// such as 2 or -1, gives none.
std::optional<Specialisation> specialisation(std::int64_t number) noexcept {
    if (number == 0) return Specialisation::multilingual;
    if (number == 1) return Specialisation::language;
    return std::nullopt;
}

std::string_view engine(Runner runner) noexcept {
    // Any runner other than sherpaParakeet gets "whisper.cpp".
    return runner == Runner::sherpaParakeet ? "sherpa-onnx" : "whisper.cpp";
}

bool Routing::admits(std::optional<std::int64_t> score) const noexcept {
    // Worked through with a minimum of 60: no score gives false, 59 gives false, and 60 gives
    // true. Without a minimum, every input gives true.
    if (!minimumScore) return true;
    return score && *score >= *minimumScore;
}

LineTimes LineTimes::wordAlignment(std::string preset) {
    return LineTimes{.alignmentPreset = std::move(preset)};
}

LineTimes LineTimes::timestamps() {
    // An empty alignmentPreset is what marks "use the engine's own time stamps".
    return LineTimes{};
}

const File* Entry::file(FileRole role) const noexcept {
    // A linear search in file order. Comparing an optional role with a role is false when the file
    // has no role, so files without a role are skipped.
    const auto found =
        std::find_if(files.begin(), files.end(), [role](const File& f) { return f.role == role; });
    return found == files.end() ? nullptr : &*found;
}

// Relies on files being non-empty, since the last fallback is front().
const File& Entry::identityFile() const noexcept {
    if (const File* weights = file(FileRole::weights)) return *weights;
    if (const File* encoder = file(FileRole::encoder)) return *encoder;
    return files.front();
}

std::int64_t Entry::byteCount() const noexcept {
    // Starts from an int64 zero, so sizes above 2 GiB, such as the 2435420160-byte weights file,
    // add without narrowing.
    return std::accumulate(files.begin(), files.end(), std::int64_t{0},
                           [](std::int64_t sum, const File& f) { return sum + f.byteCount; });
}

bool Entry::isPublished() const noexcept {
    // A file passes with its own source or, failing that, the entry's. An entry with no package
    // source is published only if every one of its files names a source.
    return std::all_of(files.begin(), files.end(),
                       [this](const File& f) { return f.source || source; });
}

const std::vector<Entry>& entries() {
    // Built on the first call. The language guarantees this initialisation runs once even with
    // concurrent callers. The vector lives until exit, so the pointers and references that entry()
    // and callers keep stay valid.
    static const std::vector<Entry> all = buildEntries();
    return all;
}

const Entry* entry(std::string_view backendID) noexcept {
    for (const Entry& entry : entries()) {
        // An exact, case-sensitive match. parakeetBackendID has no entry, so it gives null.
        if (entry.backendID == backendID) return &entry;
    }
    return nullptr;
}

const std::vector<RoutedBackend>& routedBackends() {
    // One routed backend: the parakeet id, whose packages come from routes() and whose recording
    // language is found with the language-identifier entry.
    static const std::vector<RoutedBackend> all = {
        RoutedBackend{.backendID = std::string(parakeetBackendID),
                      .identifierID = std::string(languageIdentifierID)}};
    return all;
}

const RoutedBackend* routedBackend(std::string_view backendID) noexcept {
    for (const RoutedBackend& backend : routedBackends()) {
        if (backend.backendID == backendID) return &backend;
    }
    return nullptr;
}

// Returns copies of the matching entries, not pointers, taken from whatever list the caller
// passes. With entries() and parakeetBackendID it gives the small Danish, vede and parakeet v2
// entries, in that order.
std::vector<Entry> routes(std::string_view routedBackendID, const std::vector<Entry>& entries) {
    std::vector<Entry> routed;
    for (const Entry& entry : entries) {
        if (entry.routing && entry.routing->routedBy == routedBackendID) routed.push_back(entry);
    }
    return routed;
}

const std::set<std::string, std::less<>>& recordingLanguages() {
    // Derived from entries() once, on the first call, and reused afterwards.
    static const std::set<std::string, std::less<>> languages = buildRecordingLanguages();
    return languages;
}

bool acceptsRecordingLanguage(std::string_view language) {
    // Compares the text as given, without lower-casing it; recordingLanguage lower-cases before
    // calling here.
    return language == SpokenLanguageRule::automatic || recordingLanguages().contains(language);
}

std::optional<std::string> recordingLanguage(std::string_view locale) {
    std::string_view first;
    // Skips empty pieces before the first non-empty one. "-en" first yields an empty piece, then
    // "en"; "da-DK" stops at "da". An empty locale leaves first empty, which no language matches.
    for (std::string_view rest = locale; !rest.empty();) {
        const auto cut = rest.find('-');
        first = rest.substr(0, cut);
        if (!first.empty()) break;
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    // Only the chosen piece is lower-cased, so "DA-dk" gives "da". "en_US" has no "-", so it
    // becomes "en_us" as a whole and is rejected.
    std::string language = unicode::lowercased(first);
    if (acceptsRecordingLanguage(language)) return language;
    return std::nullopt;
}

}  // namespace kavri::ModelCatalog
