#include "InferenceTestCatalog.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/testing/ScratchFolder.hpp"

namespace kavri::inferencetestcatalogtest {
namespace {

// A digest of the length the form asks for. It must differ from the built-in encoder's digest,
// which the first test checks.
const std::string digest(64, 'a');

class InferenceTestCatalogTest : public ::testing::Test {
  protected:
    // Each call overwrites the same file. The temporary ofstream closes at the end of its
    // statement, so the text is flushed before the read.
    DesktopCatalog read(const std::string& text) {
        std::ofstream(folder.path() / "catalog.json") << text;
        return InferenceTestCatalog::read(folder.path() / "catalog.json");
    }

    testing::ScratchFolder folder;
};

TEST_F(InferenceTestCatalogTest,
       TheStandInIsTheOnlyRoutedPackageAndListedPackagesTakeTheirDigests) {
    const auto catalog = read(R"({"packages": {
        "local:test/whisper-random": [{"name": "ggml-random.bin", "sha256": ")" +
                              digest +
                              R"(", "byteCount": 12}],
        "local:language-id/whisper-small": [{"name": "small-decoder.int8.onnx", "sha256": ")" +
                              digest + R"(", "byteCount": 7}]}})");
    int routed = 0;
    for (const auto& entry : catalog.entries) routed += entry.routing ? 1 : 0;
    EXPECT_EQ(routed, 1);
    const auto* standIn = catalog.entry(InferenceTestCatalog::standInBackendID);
    ASSERT_NE(standIn, nullptr);
    EXPECT_EQ(standIn->routing->routedBy, DesktopTranscriptionEngines::defaultBackendID);
    EXPECT_EQ(standIn->routing->languages, std::vector<std::string>{"en"});
    EXPECT_EQ(standIn->routing->runner, ModelCatalog::Runner::whisperCpp);
    EXPECT_TRUE(standIn->isPublished());
    ASSERT_EQ(standIn->files.size(), 1u);
    EXPECT_EQ(standIn->files[0].role, ModelCatalog::FileRole::weights);
    EXPECT_EQ(standIn->files[0].byteCount, 12);

    const auto* identifier = catalog.entry(ModelCatalog::languageIdentifierID);
    ASSERT_NE(identifier, nullptr);
    const auto* decoder = identifier->file(ModelCatalog::FileRole::decoder);
    EXPECT_EQ(decoder->sha256, digest);
    EXPECT_EQ(decoder->byteCount, 7);
    // The file it does not list keeps the built-in values.
    EXPECT_NE(identifier->file(ModelCatalog::FileRole::encoder)->sha256, digest);
    // The built-in routed backends are kept even though their routed entries were removed.
    EXPECT_EQ(catalog.routedBackends, DesktopCatalog::builtIn().routedBackends);
}

TEST_F(InferenceTestCatalogTest, FilesNotOfTheFormAreRefused) {
    const std::string file = R"({"name": "x", "sha256": ")" + digest + R"(", "byteCount": 1})";
    // Each text breaks one rule: not JSON, packages not an object, files not an array, a file
    // without digest and size, an unknown package id, and a file name the language-identifier
    // package does not have.
    for (const std::string& text : {
             std::string("not json"),
             std::string(R"({"packages": []})"),
             std::string(R"({"packages": {"local:test/whisper-random": {}}})"),
             std::string(R"({"packages": {"local:test/whisper-random": [{"name": "x"}]}})"),
             R"({"packages": {"local:nobody": [)" + file + "]}}",
             R"({"packages": {"local:language-id/whisper-small": [)" + file + "]}}",
         }) {
        SCOPED_TRACE(text);
        EXPECT_THROW(read(text), std::runtime_error);
    }
    // A missing file is refused like a malformed one.
    EXPECT_THROW(InferenceTestCatalog::read(folder.path() / "missing.json"), std::runtime_error);
}

}  // namespace
}  // namespace kavri::inferencetestcatalogtest
