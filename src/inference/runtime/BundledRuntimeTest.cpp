/*
 * Tests that BundledRuntime hands out a program path only when the program is an executable file
 * and manifest.json beside it lists the program with the asked revision and the program's SHA-256;
 * otherwise it throws BundledRuntimeCheck carrying a Reason. Before each test the fixture writes
 * two shell scripts and a manifest vouching for both into a scratch folder. The table test reruns
 * SetUp for every case, applies one change and compares the thrown reason, or none, so the cases
 * also pin the order of the checks. Further tests cover the default folder, the refusal text, the
 * raw-value round trip and listed().
 */
#include "inference/runtime/BundledRuntime.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/crypto/Sha256.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri {
namespace {

using testing::ScratchFolder;
using testing::thrownCase;
using Reason = BundledRuntimeCheck::Reason;

// The manifest vouches for these exact bytes through their SHA-256, so any change to a script's
// text turns its check into digestDiffers.
const std::string whisperBytes = "#!/bin/sh\necho whisper\n";
const std::string llamaBytes = "#!/bin/sh\necho llama\n";

// Builds one executables entry by plain concatenation with no escaping, so revision and digest
// must not contain quotes or backslashes.
std::string entry(const std::string& revision, const std::string& sha256) {
    return "{\"revision\":\"" + revision + "\",\"sha256\":\"" + sha256 + "\"}";
}

// executables is already comma-joined JSON members; with the default version the manifest is
// accepted, while the v2 text is refused as manifestMalformed.
std::string manifest(const std::string& executables,
                     const std::string& version = "kavri.desktop-runtime.v3") {
    return "{\"version\":\"" + version + "\",\"executables\":{" + executables + "}}";
}

// A programs folder with two programs and their manifest.
class BundledRuntimeTest : public ::testing::Test {
  public:
    // Also called once per table case; every write truncates, so a rerun restores both scripts and
    // the manifest that an earlier case changed.
    void SetUp() override {
        writeProgram("whisper-cli", whisperBytes, 0755);
        writeProgram("llama-cli", llamaBytes, 0755);
        writeManifest(validManifest());
    }

    // Vouches for whisper-cli at v1.7.4 and llama-cli at b4589, each with the digest of its
    // current bytes.
    std::string validManifest() const {
        return manifest("\"whisper-cli\":" + entry("v1.7.4", Sha256::hexDigest(whisperBytes)) +
                        ",\"llama-cli\":" + entry("b4589", Sha256::hexDigest(llamaBytes)));
    }

    void writeProgram(const std::string& name, const std::string& bytes, mode_t mode) {
        // The temporary stream is destroyed at the end of this statement, so the bytes are flushed
        // before chmod sets the mode the case asks for.
        std::ofstream(folder / name, std::ios::trunc) << bytes;
        ::chmod((folder / name).c_str(), mode);
    }
    void writeManifest(const std::string& text) {
        std::ofstream(folder / "manifest.json", std::ios::trunc) << text;
    }

    // A fresh BundledRuntime per call, so the manifest is read after the latest change; nullopt is
    // expected where the program is handed out.
    std::optional<Reason> refusal(const std::string& name, const std::string& revision) {
        return thrownCase<BundledRuntimeCheck>(
            [&] { BundledRuntime(folder.path()).executable(name, revision); });
    }

    ScratchFolder folder;
};

TEST_F(BundledRuntimeTest, VouchedProgramIsHandedOut) {
    // Both vouched programs come back as folder / name, one per manifest entry.
    EXPECT_EQ(BundledRuntime(folder.path()).executable("whisper-cli", "v1.7.4"),
              folder / "whisper-cli");
    EXPECT_EQ(BundledRuntime(folder.path()).executable("llama-cli", "b4589"), folder / "llama-cli");
}

// The cases show the order: file and execute permission first (a missing program wins over a
// broken manifest), then reading the manifest, its size, its top-level shape, the entry's shape,
// the revision and last the digest.
TEST_F(BundledRuntimeTest, RefusalsComeInCheckOrder) {
    const auto whisper = Sha256::hexDigest(whisperBytes);
    const auto llama = "\"llama-cli\":" + entry("b4589", Sha256::hexDigest(llamaBytes));
    const std::string padded = manifest("\"whisper-cli\":" + entry("v1.7.4", whisper));
    // Pads the manifest with spaces before its closing brace to exactly size bytes; with a
    // 200-byte manifest, sized(4096) gives 199 bytes, 3,896 spaces and "}". size must be at least
    // padded.size().
    const auto sized = [&](std::size_t size) {
        return padded.substr(0, padded.size() - 1) + std::string(size - padded.size(), ' ') + "}";
    };
    // Each case: a label for failure output, the change made after SetUp, the program and revision
    // asked for, and the expected reason (nullopt: handed out).
    const struct {
        const char* name;
        std::function<void(BundledRuntimeTest&)> change;
        std::string program;
        std::string revision;
        std::optional<Reason> reason;
    } cases[] = {
        {"missing program, broken manifest", [](auto& test) { test.writeManifest("not json"); },
         "missing-cli", "v1", Reason::notExecutable},
        {"program without execute permission",
         [](auto& test) { test.writeProgram("whisper-cli", whisperBytes, 0644); }, "whisper-cli",
         "v1.7.4", Reason::notExecutable},
        {"a folder is no program",
         [](auto& test) { std::filesystem::create_directory(test.folder / "folder-cli"); },
         "folder-cli", "v1", Reason::notExecutable},
        {"no manifest", [](auto& test) { std::filesystem::remove(test.folder / "manifest.json"); },
         "whisper-cli", "v1.7.4", Reason::manifestUnreadable},
        {"manifest of exactly 4,096 bytes", [&](auto& test) { test.writeManifest(sized(4096)); },
         "whisper-cli", "v1.7.4", std::nullopt},
        {"manifest of 4,097 bytes", [&](auto& test) { test.writeManifest(sized(4097)); },
         "whisper-cli", "v1.7.4", Reason::manifestMalformed},
        {"not json", [](auto& test) { test.writeManifest("{\"version\":"); }, "whisper-cli",
         "v1.7.4", Reason::manifestMalformed},
        {"top level an array", [](auto& test) { test.writeManifest("[]"); }, "whisper-cli",
         "v1.7.4", Reason::manifestMalformed},
        {"a third top-level key",
         [&](auto& test) {
             // The top level may hold only version and executables; one more key refuses the whole
             // manifest.
             test.writeManifest(
                 "{\"version\":\"kavri.desktop-runtime.v3\",\"executables\":{},\"extra\":1}");
         },
         "whisper-cli", "v1.7.4", Reason::manifestMalformed},
        {"no executables key",
         [](auto& test) { test.writeManifest("{\"version\":\"kavri.desktop-runtime.v3\"}"); },
         "whisper-cli", "v1.7.4", Reason::manifestMalformed},
        {"an older version",
         [&](auto& test) { test.writeManifest(manifest(llama, "kavri.desktop-runtime.v2")); },
         "whisper-cli", "v1.7.4", Reason::manifestMalformed},
        {"version not text",
         [](auto& test) { test.writeManifest("{\"version\":3,\"executables\":{}}"); },
         "whisper-cli", "v1.7.4", Reason::manifestMalformed},
        {"executables an array",
         [](auto& test) {
             // executables must be an object; an array refuses the whole manifest rather than one
             // entry.
             test.writeManifest("{\"version\":\"kavri.desktop-runtime.v3\",\"executables\":[]}");
         },
         "whisper-cli", "v1.7.4", Reason::manifestMalformed},
        {"not listed", [&](auto& test) { test.writeManifest(manifest(llama)); }, "whisper-cli",
         "v1.7.4", Reason::notListed},
        {"entry with a third key",
         [&](auto& test) {
             // A badly shaped entry only drops that entry as not listed; the next case shows
             // llama-cli from the same manifest is still handed out.
             test.writeManifest(manifest(llama +
                                         ",\"whisper-cli\":{\"revision\":\"v1.7.4\","
                                         "\"sha256\":\"" +
                                         whisper + "\",\"size\":1}"));
         },
         "whisper-cli", "v1.7.4", Reason::notListed},
        {"the other entry stays usable",
         [&](auto& test) {
             test.writeManifest(manifest(llama +
                                         ",\"whisper-cli\":{\"revision\":\"v1.7.4\","
                                         "\"sha256\":\"" +
                                         whisper + "\",\"size\":1}"));
         },
         "llama-cli", "b4589", std::nullopt},
        {"revision not text",
         [&](auto& test) {
             // A revision that is a number leaves the entry unlisted, not the manifest malformed.
             test.writeManifest(manifest(llama +
                                         ",\"whisper-cli\":{\"revision\":174,"
                                         "\"sha256\":\"" +
                                         whisper + "\"}"));
         },
         "whisper-cli", "v1.7.4", Reason::notListed},
        {"digest of 63 characters",
         [&](auto& test) {
             // A 63-character digest fails the entry's shape, so the result is notListed rather
             // than digestDiffers.
             test.writeManifest(manifest("\"whisper-cli\":" + entry("v1.7.4", whisper.substr(1))));
         },
         "whisper-cli", "v1.7.4", Reason::notListed},
        {"revision differing in case only", [](auto&) {}, "whisper-cli", "V1.7.4",
         Reason::revisionDiffers},
        {"program replaced after the manifest",
         [](auto& test) { test.writeProgram("whisper-cli", "#!/bin/sh\necho other\n", 0755); },
         "whisper-cli", "v1.7.4", Reason::digestDiffers},
        {"digest in capitals",
         [&](auto& test) {
             // Capital hex passes the entry's shape check but not the comparison with the
             // lowercase digest of the bytes, so the comparison is case-sensitive.
             std::string upper = whisper;
             for (auto& c : upper) c = static_cast<char>(std::toupper(c));
             test.writeManifest(manifest("\"whisper-cli\":" + entry("v1.7.4", upper)));
         },
         "whisper-cli", "v1.7.4", Reason::digestDiffers},
    };
    // SetUp first, so each case starts from both scripts and the valid manifest; a directory made
    // by an earlier case stays behind.
    for (const auto& example : cases) {
        SetUp();
        example.change(*this);
        // The case name labels a failing expectation.
        EXPECT_EQ(refusal(example.program, example.revision), example.reason) << example.name;
    }
}

TEST_F(BundledRuntimeTest, ProgramsLieBesideThisProgram) {
    // The test programs lie beside the test executable; no manifest does.
    EXPECT_EQ(thrownCase<BundledRuntimeCheck>(
                  [] { BundledRuntime().executable("kavri-test-engine", "v1"); }),
              Reason::manifestUnreadable);
    // With no such program beside the test executable, the check stops at the first step, before
    // any manifest is looked for.
    EXPECT_EQ(thrownCase<BundledRuntimeCheck>(
                  [] { BundledRuntime().executable("kavri-missing-engine", "v1"); }),
              Reason::notExecutable);
}

TEST_F(BundledRuntimeTest, RefusalDescribesProgramAndReason) {
    // An empty executables object, so whisper-cli is refused as notListed.
    writeManifest(manifest(""));
    try {
        BundledRuntime(folder.path()).executable("whisper-cli", "v1.7.4");
        // Reached only when executable returns instead of throwing.
        FAIL() << "not refused";
    } catch (const BundledRuntimeCheck& check) {
        // The description is the program name, " failed its check: " and the reason's snake-case
        // raw value.
        EXPECT_EQ(check.description(), "whisper-cli failed its check: not_listed");
        EXPECT_EQ(check, BundledRuntimeCheck("whisper-cli", Reason::notListed));
    }
    // Every one of the six reasons survives rawValue followed by reasonFromRawValue.
    for (const auto reason :
         {Reason::notExecutable, Reason::manifestUnreadable, Reason::manifestMalformed,
          Reason::notListed, Reason::revisionDiffers, Reason::digestDiffers}) {
        EXPECT_EQ(BundledRuntimeCheck::reasonFromRawValue(BundledRuntimeCheck::rawValue(reason)),
                  reason);
    }
    // Parsing is case-sensitive: "Not_Listed" gives no reason.
    EXPECT_EQ(BundledRuntimeCheck::reasonFromRawValue("Not_Listed"), std::nullopt);
}

TEST_F(BundledRuntimeTest, ListedNamesEveryKeptProgramInOrder) {
    // Four entries: "dropped" has a malformed digest, and "absent-cli" has no program file in the
    // folder.
    writeManifest(manifest("\"whisper-cli\":" + entry("v1.7.4", std::string(64, 'a')) +
                           ",\"Zeta\":" + entry("z", std::string(64, 'b')) +
                           ",\"dropped\":" + entry("d", "short") +
                           ",\"absent-cli\":" + entry("r", std::string(64, 'c'))));
    using Listed = BundledRuntime::Listed;
    // listed() drops only the malformed entry, keeps absent-cli although nothing lies at its path,
    // and sorts by name in byte order, so "Zeta" comes before the lowercase names.
    EXPECT_EQ(BundledRuntime(folder.path()).listed(),
              (std::vector<Listed>{
                  {"Zeta", folder / "Zeta", "z", std::string(64, 'b')},
                  {"absent-cli", folder / "absent-cli", "r", std::string(64, 'c')},
                  {"whisper-cli", folder / "whisper-cli", "v1.7.4", std::string(64, 'a')},
              }));
    // An unparseable manifest, or a folder that does not exist, gives an empty list rather than a
    // throw.
    writeManifest("{");
    EXPECT_TRUE(BundledRuntime(folder.path()).listed().empty());
    EXPECT_TRUE(BundledRuntime(folder / "missing").listed().empty());
}

}  // namespace
}  // namespace kavri
