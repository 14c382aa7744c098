/*
 * Checks the model catalog from the outside: its fixed list of packages in order, with their
 * sizes, identity files, sources and language routes, lookups by backend ID and by file role, when
 * an entry counts as published, how a locale becomes a recording language, and which computer
 * scores a route admits. Every test reads the shared catalog through Catalog::entries() and
 * Catalog::entry(); the one test that changes an entry works on a local copy. The last test passes
 * every package and file name through the log redaction and expects each to come back unchanged.
 */
#include "backend/models/ModelCatalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/host/CompanionValidation.hpp"
#include "logging/KavriLogRedaction.hpp"

namespace kavri {
namespace {

namespace Catalog = ModelCatalog;

// The rows below are the whole catalog in its expected order and are compared by index, so adding,
// removing or moving a package means editing the row at the same position.
TEST(ModelCatalogTest, PackagesInOrderWithTheirSizesIdentityFilesAndRoutes) {
    // Expected values for one package; routedBy, runner and languages are read only when the
    // package has a route.
    struct Row {
        std::string_view backendID;
        std::int64_t byteCount;
        std::string_view identityFile;
        std::optional<std::string_view> routedBy;
        std::vector<std::string> languages;
        std::optional<Catalog::Runner> runner;
        bool ownSources;  // every file names its own source, the package none
    };
    const Row rows[] = {
        {"local:qernod91/whisper-small-danish",
         487601984,
         "ggml-whisper-small-danish-f16.bin",
         "local:parakeet",
         {"da"},
         Catalog::Runner::whisperCpp,
         false},
        {"local:qernod91/vede-v0.2",
         1624555275,
         "ggml-vede-v0.2-f16.bin",
         "local:parakeet",
         {"da"},
         Catalog::Runner::whisperCpp,
         false},
        {"local:nvidia/parakeet-tdt-0.6b-v2",
         2513059131,
         "encoder.weights",
         "local:parakeet",
         {"en"},
         Catalog::Runner::sherpaParakeet,
         false},
        {"local:mlx-community/parakeet-tdt-0.6b-v2",
         2471596080,
         "model.safetensors",
         std::nullopt,
         {},
         std::nullopt,
         false},
        {"local:language-id/whisper-small",
         374668597,
         "small-encoder.int8.onnx",
         std::nullopt,
         {},
         std::nullopt,
         false},
        {"local:speakers/pyannote-segmentation-3.0-titanet-small",
         46250196,
         "model.onnx",
         std::nullopt,
         {},
         std::nullopt,
         true},
        {"local:speakers/nemotron-3-diarization",
         107012128,
         "Nemotron-3-Diarization.q8_0.gguf",
         std::nullopt,
         {},
         std::nullopt,
         true},
        {"local:outlines/qwen3.5-4b-q4_k_m",
         2783446880,
         "Qwen3.5-4B-Q4_K_M.gguf",
         std::nullopt,
         {},
         std::nullopt,
         false},
        {"local:check/gpu-words",
         320044,
         "gpu-word-check.wav",
         std::nullopt,
         {},
         std::nullopt,
         false},
    };
    const auto& entries = Catalog::entries();
    // An assertion rather than an expectation: the loop indexes rows by the catalog's size and
    // must stop if the counts differ.
    ASSERT_EQ(entries.size(), std::size(rows));
    // The one hub source every row expects, either on the package itself or on each of its files.
    const Catalog::Source hub =
        Catalog::Source::huggingFace("qernod91/kavri", "7e71b06cde86c616df1039e1d9024771be0db1ac");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Catalog::Entry& entry = entries[i];
        const Row& row = rows[i];
        // Labels each failure with the package ID, since every row runs the same checks.
        SCOPED_TRACE(entry.backendID);
        EXPECT_EQ(entry.backendID, row.backendID);
        // Lookup must answer the address of the very element in entries(), not an equal copy.
        EXPECT_EQ(Catalog::entry(row.backendID), &entry);
        EXPECT_EQ(entry.byteCount(), row.byteCount);
        EXPECT_EQ(entry.identityFile().name, row.identityFile);
        EXPECT_TRUE(entry.isPublished());
        EXPECT_FALSE(entry.files.empty());
        EXPECT_FALSE(entry.attribution.empty());
        // A route exists exactly when the row names a router, and every route in the catalog is a
        // language specialisation.
        EXPECT_EQ(entry.routing.has_value(), row.routedBy.has_value());
        if (entry.routing) {
            EXPECT_EQ(entry.routing->routedBy, *row.routedBy);
            EXPECT_EQ(entry.routing->languages, row.languages);
            EXPECT_EQ(entry.routing->runner, *row.runner);
            EXPECT_EQ(entry.routing->specialisation, Catalog::Specialisation::language);
        }
        // The source sits on one level only: on the package when ownSources is false, on every
        // file when it is true. For example, the diarization rows have no package source, and each
        // of their files points to the hub.
        EXPECT_EQ(entry.source, row.ownSources ? std::nullopt : std::optional(hub));
        for (const Catalog::File& file : entry.files) {
            // Exactly 64 lower-case hexadecimal characters, the length of a SHA-256 digest written
            // in hex.
            EXPECT_TRUE(CompanionValidation::isLowerHex(file.sha256, 64)) << file.name;
            EXPECT_GT(file.byteCount, 0) << file.name;
            EXPECT_EQ(file.source, row.ownSources ? std::optional(hub) : std::nullopt);
            // Asserted, because the next check dereferences the path.
            ASSERT_TRUE(file.remotePath.has_value());
            // The remote path must end in a slash and then the file's own name. A path of just
            // "model.onnx" with no folder fails, as does any path ending in another name.
            EXPECT_TRUE(file.remotePath->ends_with("/" + file.name)) << *file.remotePath;
        }
    }
    // Routers and foreign IDs are not packages, and lookup is case-sensitive, so the upper-case
    // "LOCAL:" prefix finds nothing.
    EXPECT_EQ(Catalog::entry("local:parakeet"), nullptr);
    EXPECT_EQ(Catalog::entry("openrouter:openai/whisper-1"), nullptr);
    EXPECT_EQ(Catalog::entry("LOCAL:qernod91/vede-v0.2"), nullptr);
}

TEST(ModelCatalogTest, SettingsOfTheSpecialPackages) {
    const auto* vede = Catalog::entry(Catalog::vedeBackendID);
    ASSERT_NE(vede, nullptr);
    EXPECT_EQ(vede->stylePrompt, "Hej. Vi starter mødet nu, og alle er her.");
    EXPECT_EQ(vede->lineTimes, Catalog::LineTimes::wordAlignment("large.v3.turbo"));
    // Only the alignment preset is compared for this package.
    EXPECT_EQ(Catalog::entry(Catalog::smallDanishBackendID)->lineTimes.alignmentPreset, "small");

    const auto* parakeet = Catalog::entry(Catalog::parakeetV2BackendID);
    EXPECT_TRUE(parakeet->runsOnGpuProvider);
    ASSERT_TRUE(parakeet->gpuVariant.has_value());
    EXPECT_EQ(parakeet->gpuVariant->packageID, Catalog::parakeetV2MlxBackendID);
    EXPECT_EQ(parakeet->gpuVariant->engine, "mlx");
    EXPECT_EQ(parakeet->lineTimes, Catalog::LineTimes::timestamps());
    EXPECT_EQ(parakeet->modelIdentity, "parakeet-tdt-0.6b-v2");

    const auto* speakers = Catalog::entry(Catalog::speakersBackendID);
    // The three clustering values are compared as one struct, so changing any one of them needs
    // this line changed too.
    EXPECT_EQ(speakers->speakerClustering, (Catalog::SpeakerClustering{1.1, 0.3, 0.5}));
    EXPECT_EQ(speakers->modelIdentity, std::nullopt);
    const auto* nemotron = Catalog::entry(Catalog::nemotronSpeakersBackendID);
    // The Nemotron package's limit names the other speakers package by its backend ID.
    EXPECT_EQ(nemotron->speakerLimit,
              (Catalog::SpeakerLimit{8, std::string(Catalog::speakersBackendID)}));

    const auto* notes = Catalog::entry(Catalog::outlineModelID);
    ASSERT_TRUE(notes->chatTemplate.has_value());
    for (const std::string_view piece :
         {"<|im_start|>", "<|im_end|>", "System message must be at the beginning.", "# Tools",
          "<tools>", "<tool_call>", "<tool_response>", "<think>",
          "<|vision_start|><|image_pad|><|vision_end|>",
          "<|vision_start|><|video_pad|><|vision_end|>",
          R"('<|im_start|>assistant\n<think>\n\n</think>\n\n')"}) {
        // Each fragment is looked up on its own, so a failure names the piece that is missing.
        EXPECT_NE(notes->chatTemplate->find(piece), std::string::npos) << piece;
    }
    int withTemplate = 0;
    // Adding a bool counts 0 or 1, so exactly one package in the catalog may carry a chat
    // template.
    for (const auto& entry : Catalog::entries()) withTemplate += entry.chatTemplate.has_value();
    EXPECT_EQ(withTemplate, 1);
}

TEST(ModelCatalogTest, FileRolesAndIdentityFiles) {
    const auto& danish = *Catalog::entry(Catalog::smallDanishBackendID);
    EXPECT_EQ(danish.file(Catalog::FileRole::weights), nullptr);  // its one file has no role
    // With one file and no roles, the identity file is the first file, compared by address.
    EXPECT_EQ(&danish.identityFile(), &danish.files[0]);
    const auto& parakeet = *Catalog::entry(Catalog::parakeetV2BackendID);
    EXPECT_EQ(parakeet.file(Catalog::FileRole::tokens)->name, "tokens.txt");
    EXPECT_EQ(parakeet.file(Catalog::FileRole::diarization), nullptr);

    for (const std::string_view name : {"encoder", "weights", "decoder", "joiner", "tokens",
                                        "segmentation", "embedding", "diarization"}) {
        // Each of the eight role names must parse and print back as the same text.
        const auto role = Catalog::fileRole(name);
        ASSERT_TRUE(role.has_value()) << name;
        EXPECT_EQ(Catalog::rawValue(*role), name);
    }
    // Parsing is exact and case-sensitive, and the empty name has no role.
    EXPECT_EQ(Catalog::fileRole("Encoder"), std::nullopt);
    EXPECT_EQ(Catalog::fileRole(""), std::nullopt);
}

TEST(ModelCatalogTest, APackageWithoutAnySourceIsNotPublished) {
    // A copy, so the shared catalog stays as the other tests expect it.
    Catalog::Entry entry = *Catalog::entry(Catalog::parakeetV2BackendID);
    entry.source.reset();
    // With the package source cleared and its files carrying none, nothing says where to fetch
    // from.
    EXPECT_FALSE(entry.isPublished());
    // Giving every file its own source publishes the package again, with no package source at all.
    for (auto& file : entry.files)
        file.source = Catalog::Source::huggingFace("a/b", std::string(40, '0'));
    EXPECT_TRUE(entry.isPublished());
}

TEST(ModelCatalogTest, RoutedBackendsAndTheirRoutes) {
    const auto* routed = Catalog::routedBackend("local:parakeet");
    ASSERT_NE(routed, nullptr);
    EXPECT_EQ(routed->identifierID, "local:language-id/whisper-small");
    // Exactly one router exists, and the loop below shows that no catalog package is itself a
    // router.
    EXPECT_EQ(Catalog::routedBackends().size(), 1u);
    for (const auto& entry : Catalog::entries())
        EXPECT_EQ(Catalog::routedBackend(entry.backendID), nullptr);

    std::vector<std::string> routes;
    // The three packages routed by the Parakeet router, in catalog order; entries without a route
    // or with another router are skipped.
    for (const auto& entry : Catalog::routes("local:parakeet", Catalog::entries()))
        routes.push_back(entry.backendID);
    EXPECT_EQ(routes, (std::vector<std::string>{"local:qernod91/whisper-small-danish",
                                                "local:qernod91/vede-v0.2",
                                                "local:nvidia/parakeet-tdt-0.6b-v2"}));
    // In the given list's order, and only from the given list.
    const std::vector<Catalog::Entry> reversed(Catalog::entries().rbegin(),
                                               Catalog::entries().rend());
    // Once the list is reversed, the last routed package in the catalog comes first.
    EXPECT_EQ(Catalog::routes("local:parakeet", reversed).front().backendID,
              "local:nvidia/parakeet-tdt-0.6b-v2");
    // An unknown router yields an empty list rather than failing.
    EXPECT_TRUE(Catalog::routes("local:other", Catalog::entries()).empty());
}

TEST(ModelCatalogTest, RecordingLanguageOfALocale) {
    struct Case {
        std::string_view locale;
        std::optional<std::string> language;
    };
    // As the cases show, the first non-empty dash-separated part is lower-cased and kept only when
    // it is a known language or "auto". So "--da-" gives "da", while "sv-DA" gives none because
    // its first part is "sv". "en_US" also gives none, since an underscore does not split.
    const Case cases[] = {
        {"da-DK", "da"},         {"en-GB", "en"},         {"DA", "da"},
        {"Auto", "auto"},        {"-en", "en"},           {"--da-", "da"},
        {"en_US", std::nullopt}, {"fr", std::nullopt},    {"", std::nullopt},
        {"-", std::nullopt},     {"sv-DA", std::nullopt}, {"EN-us", "en"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Catalog::recordingLanguage(c.locale), c.language) << c.locale;

    // The known set holds da and en only; "auto" is accepted without being a member.
    EXPECT_EQ(Catalog::recordingLanguages(), (std::set<std::string, std::less<>>{"da", "en"}));
    // Acceptance is exact and case-sensitive, unlike recordingLanguage: "Auto" maps to "auto"
    // there, but is refused here as written.
    for (const std::string_view accepted : {"da", "en", "auto"})
        EXPECT_TRUE(Catalog::acceptsRecordingLanguage(accepted)) << accepted;
    for (const std::string_view refused : {"DA", "sv", "Auto", "", "da-DK"})
        EXPECT_FALSE(Catalog::acceptsRecordingLanguage(refused)) << refused;
}

TEST(ModelCatalogTest, AdmissionByComputerScore) {
    const auto& danish = *Catalog::entry(Catalog::smallDanishBackendID)->routing;
    const auto& vede = *Catalog::entry(Catalog::vedeBackendID)->routing;
    const auto& parakeet = *Catalog::entry(Catalog::parakeetV2BackendID)->routing;
    struct Case {
        const Catalog::Routing& routing;
        std::optional<std::int64_t> score;
        bool admitted;
    };
    // Vede needs a score of at least 60, and an unknown score refuses it. The other two routes
    // admit any score, including none or a negative one.
    const Case cases[] = {
        {vede, 59, false},    {vede, std::nullopt, false}, {vede, 60, true},
        {vede, 100, true},    {vede, -1, false},           {danish, std::nullopt, true},
        {danish, 0, true},    {danish, 100, true},         {parakeet, std::nullopt, true},
        {parakeet, -5, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.routing.admits(c.score), c.admitted)
            << c.routing.minimumScore.value_or(-1) << " " << c.score.value_or(-1);
    }
}

TEST(ModelCatalogTest, SmallEnumerations) {
    EXPECT_EQ(Catalog::engine(Catalog::Runner::sherpaParakeet), "sherpa-onnx");
    EXPECT_EQ(Catalog::engine(Catalog::Runner::whisperCpp), "whisper.cpp");
    // Only 0 and 1 name a specialisation; any other integer, negative ones included, gives none.
    EXPECT_EQ(Catalog::specialisation(0), Catalog::Specialisation::multilingual);
    EXPECT_EQ(Catalog::specialisation(1), Catalog::Specialisation::language);
    EXPECT_EQ(Catalog::specialisation(2), std::nullopt);
    EXPECT_EQ(Catalog::specialisation(-1), std::nullopt);
    // Multilingual must order before language.
    EXPECT_LT(Catalog::Specialisation::multilingual, Catalog::Specialisation::language);
}

// The model log lines name packages and files as they are: the log file's redaction leaves every
// catalog name (a remote path may not pass it and is never logged).
TEST(ModelCatalogTest, TheLogRedactionLeavesEveryPackageAndFileName) {
    for (const auto& entry : Catalog::entries()) {
        for (const auto& file : entry.files) {
            // The package ID and the file name are joined into a failure sentence, so both pass
            // through redaction inside ordinary words.
            const auto line = entry.backendID + ": " + file.name + " could not be fetched";
            // A fresh set of ID numbers for each line, so each check stands on its own.
            KavriLogIdNumbers ids;
            EXPECT_EQ(KavriLogRedaction::clean(line, &ids), line);
        }
    }
}

}  // namespace
}  // namespace kavri
