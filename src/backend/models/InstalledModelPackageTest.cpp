/*
 * Tests InstalledModelPackage against real files in a scratch folder. It covers the folder name,
 * the manifest that writeManifest writes, the failures a full verification reports and the refusal
 * of malformed manifests. It also covers how a passed check is remembered: in the process through
 * fingerprints, and across processes through a stamp beside the model or a file in the kept-checks
 * folder. Most tests lay files, call writeManifest, then ask state() and count log lines to tell
 * whether a full check ran. The last two tests compare digests and stamp parts against fixed
 * values.
 */
#include "backend/models/InstalledModelPackage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "backend/host/CompanionBackendError.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/json/JsonDecodingError.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/TestData.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri::installedmodelpackagetest {
namespace {

namespace fs = std::filesystem;
using Failure = InstalledModelPackage::CheckFailure;

// The bytes of the digest vectors' generator.
std::string generated(std::size_t size) {
    // Byte i is (i*131 + (i>>8)*7 + 11) mod 256, so a given size always yields the same bytes,
    // which the recorded digest vectors depend on; for example byte 0 is 11 and byte 1 is 142.
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + (i >> 8) * 7 + 11) & 0xff);
    }
    return bytes;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    // trunc makes each call replace the whole file, so reusing a path, as the digest test does,
    // never leaves old bytes past the new end.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Changes one byte in place and puts the modification time back, as a file altered behind the
// stamp's back.
void changeByteKeepingTime(const fs::path& path, std::int64_t offset) {
    // The times are read before the write because writing moves the modification time; restoring
    // them at the end keeps both size and time as the stamp recorded them.
    struct stat facts {};
    ASSERT_EQ(::stat(path.c_str(), &facts), 0);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(offset);
    const char old = static_cast<char>(file.get());
    file.seekp(offset);
    // XOR with 0x5a always changes the byte, and flipping the same offset a second time restores
    // the original.
    file.put(static_cast<char>(old ^ 0x5a));
    file.close();
    const struct timespec times[2] = {facts.st_atim, facts.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

ModelCatalog::File catalogFile(const std::string& name, const std::string& bytes) {
    // The entry carries the real digest and size of bytes, so files laid from the same bytes pass
    // verification.
    return ModelCatalog::File{.name = name,
                              .sha256 = Sha256::hexDigest(bytes),
                              .byteCount = static_cast<std::int64_t>(bytes.size())};
}

class InstalledModelPackageTest : public ::testing::Test {
  protected:
    // Fingerprints and the kept-checks folder are static state shared by every package in the
    // process; clearing them here and in the destructor stops one test's remembered checks from
    // leaking into the next.
    InstalledModelPackageTest() {
        InstalledModelPackage::forgetFingerprints();
        InstalledModelPackage::keepChecks(std::nullopt);
        fs::create_directories(models);
    }
    ~InstalledModelPackageTest() override {
        InstalledModelPackage::keepChecks(std::nullopt);
        InstalledModelPackage::forgetFingerprints();
    }

    // Every package built from this shares the id "local:test/pkg-a", so two packages over the
    // same models folder use the same directory.
    ModelCatalog::Entry entry(const std::string& secondBytes) const {
        ModelCatalog::Entry made;
        made.backendID = "local:test/pkg-a";
        made.files = {catalogFile("a.bin", first), catalogFile("b.bin", secondBytes)};
        return made;
    }

    void layFiles(const InstalledModelPackage& package, const std::string& secondBytes) {
        // Mode 0755 keeps the folder from being writable by others, which would make a stamp
        // beside the model be ignored; it also undoes a mode a test changed earlier.
        fs::create_directories(package.directory());
        ::chmod(package.directory().c_str(), 0755);
        writeFile(package.directory() / "a.bin", first);
        writeFile(package.directory() / "b.bin", secondBytes);
    }

    // Counts matching lines rather than testing presence, so a test can tell one full check from
    // two.
    std::size_t logged(const std::string& text) {
        const auto lines = log.lines();
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(),
                          [&](const auto& line) { return line.find(text) != std::string::npos; }));
    }
    std::size_t fullChecks() { return logged(": checking its "); }

    // Members are initialized in declaration order, and package needs models, first and second to
    // exist first, so these lines must keep this order.
    testing::ScratchFolder scratch;
    fs::path models = scratch / "models";
    fs::path state = scratch / "state";
    std::string first = generated(300);
    std::string second = generated(200000);
    InstalledModelPackage package{models, entry(second)};
    testing::CapturedLog log;
};

// The colon and slash of the id become underscores, while dots and dashes stay as they are.
TEST_F(InstalledModelPackageTest, FolderIsTheBackendIdWithColonsAndSlashesReplaced) {
    ModelCatalog::Entry parakeet;
    parakeet.backendID = "local:nvidia/parakeet-tdt-0.6b-v2";
    EXPECT_EQ(InstalledModelPackage(models, parakeet).directory(),
              models / "local_nvidia_parakeet-tdt-0.6b-v2");
    EXPECT_EQ(InstalledModelPackage::keptChecksFolder(state), state / "model-checks");
}

// Files alone are not enough: without manifest.json the package reads as not installed, and no
// check runs, so nothing is logged.
TEST_F(InstalledModelPackageTest, WithoutManifestThePackageIsNotInstalled) {
    layFiles(package, second);
    EXPECT_EQ(package.state(), TranscriptionEngineAvailability::notInstalled);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(InstalledModelPackageTest, ManifestIsTheCatalogsInPlatformStyle) {
    layFiles(package, second);
    package.writeManifest({});
    std::ifstream in(package.directory() / "manifest.json");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // Compact JSON with keys in sorted order, the id's slash escaped as \/, and each file's
    // byteCount, name and sha256 taken from the catalog.
    EXPECT_EQ(text,
              "{\"backendId\":\"local:test\\/pkg-a\",\"files\":[{\"byteCount\":300,\"name\":"
              "\"a.bin\",\"sha256\":\"" +
                  Sha256::hexDigest(first) +
                  "\"},{\"byteCount\":200000,\"name\":\"b.bin\",\"sha256\":\"" +
                  Sha256::hexDigest(second) + "\"}],\"version\":\"kavri.model-package.v1\"}");
    EXPECT_EQ(package.state(), TranscriptionEngineAvailability::installed);
}

TEST_F(InstalledModelPackageTest, FilesThatDoNotMatchFailWithTheirSentence) {
    // Each case spoils a freshly laid and manifested package, then calls verifyFully with hashed,
    // the names whose digest check is skipped; naming a file never skips its size check.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        InstalledModelPackage::Names hashed;
        std::optional<Failure::Case> failure;
        std::string sentence;
        // The sentence as the warning writes it, when it differs.
        std::optional<std::string> warned = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"first file missing",
         [](const fs::path& folder) { fs::remove(folder / "a.bin"); },
         {},
         Failure::Case::size,
         "a.bin is missing"},
        {"second file one byte short",
         [](const fs::path& folder) { fs::resize_file(folder / "b.bin", 199999); },
         {},
         Failure::Case::size,
         "b.bin is 199999 bytes, the catalog says 200000",
         "b.bin is 199,999 bytes, the catalog says 200,000"},
        // The first file is hashed before the second's size is looked at.
        {"first changed, second short",
         [](const fs::path& folder) {
             changeByteKeepingTime(folder / "a.bin", 10);
             fs::resize_file(folder / "b.bin", 199999);
         },
         {},
         Failure::Case::digest,
         "a.bin does not match the catalog's digest"},
        {"short even when named hashed",
         [](const fs::path& folder) { fs::resize_file(folder / "b.bin", 199999); },
         {"b.bin"},
         Failure::Case::size,
         "b.bin is 199999 bytes, the catalog says 200000",
         "b.bin is 199,999 bytes, the catalog says 200,000"},
        {"one changed byte",
         [](const fs::path& folder) { changeByteKeepingTime(folder / "b.bin", 100000); },
         {},
         Failure::Case::digest,
         "b.bin does not match the catalog's digest"},
        {"one changed byte named hashed",
         [](const fs::path& folder) { changeByteKeepingTime(folder / "b.bin", 100000); },
         {"b.bin"},
         std::nullopt,
         ""},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        layFiles(package, second);
        package.writeManifest({});
        // Drops the pass remembered from writeManifest, so the later state() call is not answered
        // from memory.
        InstalledModelPackage::forgetFingerprints();
        each.spoil(package.directory());
        // The one passing case stops here, skipping the state() and warning checks.
        if (!each.failure) {
            EXPECT_NO_THROW(package.verifyFully(each.hashed));
            continue;
        }
        try {
            package.verifyFully(each.hashed);
            ADD_FAILURE() << "passed";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.kind(), *each.failure);
            EXPECT_EQ(InstalledModelPackage::reason(failure), each.sentence);
        }
        // A byte flipped at an unsampled offset leaves the stamp matching, so without this removal
        // state() would still report installed.
        fs::remove(package.directory() / "verified-stamp");  // the stamp misses unsampled bytes
        EXPECT_EQ(package.state(), TranscriptionEngineAvailability::failed);
        // Exactly one warning per case across verifyFully and state(); the warning groups byte
        // counts by thousands where reason() does not, and clearing the log keeps each case's
        // count separate.
        EXPECT_EQ(logged("models: local:test/pkg-a failed its check: " +
                         each.warned.value_or(each.sentence)),
                  1U);
        log.clear();
    }
}

TEST_F(InstalledModelPackageTest, ManifestRefusals) {
    layFiles(package, second);
    package.writeManifest({});
    std::ifstream in(package.directory() / "manifest.json");
    const std::string good((std::istreambuf_iterator<char>(in)), {});
    // Pads the good manifest with spaces to exactly size bytes; size must not be below
    // good.size(), since the subtraction is unsigned.
    const auto padded = [&](std::size_t size) {
        return good + std::string(size - good.size(), ' ');
    };
    struct Case {
        const char* name;
        std::string manifest;
        bool passes;
    };
    // The limit sits at 16,384 bytes: the same valid manifest passes at exactly that size and
    // fails one space longer.
    const std::vector<Case> cases = {
        {"16,384 bytes", padded(16384), true},
        {"16,385 bytes", padded(16385), false},
        {"another version",
         R"({"backendId":"local:test\/pkg-a","version":"kavri.model-package.v2"})", false},
        {"another id", R"({"backendId":"local:test\/pkg-b","version":"kavri.model-package.v1"})",
         false},
        {"version not text", R"({"backendId":"local:test\/pkg-a","version":1})", false},
        {"an array", R"([{"backendId":"local:test\/pkg-a","version":"kavri.model-package.v1"}])",
         false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        writeFile(package.directory() / "manifest.json", each.manifest);
        if (each.passes) {
            EXPECT_NO_THROW(package.verifyFully({}));
            continue;
        }
        try {
            package.verifyFully({});
            ADD_FAILURE() << "passed";
        } catch (const Failure& failure) {
            // Another version, another id, a version that is not text and an array at the top all
            // fail as manifest, with one shared sentence.
            EXPECT_EQ(failure.kind(), Failure::Case::manifest);
            EXPECT_EQ(InstalledModelPackage::reason(failure),
                      "its manifest does not match the catalog");
        }
        // The first case passed and was remembered, so forgetting is needed for state() to check
        // the rewritten manifest.
        InstalledModelPackage::forgetFingerprints();
        EXPECT_EQ(package.state(), TranscriptionEngineAvailability::failed);
    }
    // Text that is not JSON at all escapes as JsonDecodingError rather than as a check failure.
    writeFile(package.directory() / "manifest.json", "{\"backendId\":");
    EXPECT_THROW(package.verifyFully({}), JsonDecodingError);
}

TEST_F(InstalledModelPackageTest, PassedCheckIsRememberedInTheProcessAndBesideTheModel) {
    layFiles(package, second);
    package.writeManifest({});
    // writeManifest itself runs the one full check; the package's 300 + 200,000 = 200,300 bytes
    // are under one mebibyte, so the log names 0 MiB.
    EXPECT_EQ(fullChecks(), 1U);
    // Whole mebibytes, named so.
    EXPECT_EQ(logged("local:test/pkg-a: checking its 0 MiB before its first use"), 1U);
    EXPECT_EQ(package.state(), TranscriptionEngineAvailability::installed);
    // The pass is remembered in the process, so state() adds no full check.
    EXPECT_EQ(fullChecks(), 1U);
    InstalledModelPackage::forgetFingerprints();  // a fresh process
    // With fingerprints gone, the stamp beside the model answers, still without a full check.
    EXPECT_EQ(package.state(), TranscriptionEngineAvailability::installed);
    EXPECT_EQ(fullChecks(), 1U);
    // A change the stamp sees (the sampled end of the file) brings a full check back.
    changeByteKeepingTime(package.directory() / "b.bin", 199990);
    // Offset 199,990 is 10 bytes before b.bin's end, inside the sampled part, so the stamp no
    // longer matches and a full check finds the change.
    EXPECT_EQ(package.state(), TranscriptionEngineAvailability::failed);
    EXPECT_EQ(fullChecks(), 2U);
}

TEST_F(InstalledModelPackageTest, StampOthersCanWriteIsIgnored) {
    layFiles(package, second);
    package.writeManifest({});
    // Someone who may write the folder alters the model behind an old stamp.
    ASSERT_EQ(::chmod(package.directory().c_str(), 0777), 0);
    // Offset 100,000 is outside the samples, so only ignoring the stamp can reveal this change.
    changeByteKeepingTime(package.directory() / "b.bin", 100000);
    InstalledModelPackage::forgetFingerprints();
    // The folder is writable by others, so the stamp is ignored and a full check runs and finds
    // the byte.
    EXPECT_EQ(package.state(), TranscriptionEngineAvailability::failed);
    EXPECT_EQ(fullChecks(), 2U);

    // The same for a stamp file others may write in a folder they may not.
    changeByteKeepingTime(package.directory() / "b.bin", 100000);
    ASSERT_EQ(::chmod(package.directory().c_str(), 0755), 0);
    // Between them, this call and the one after the stamp's chmod raise the full checks from 2 to
    // 4.
    EXPECT_EQ(package.state(), TranscriptionEngineAvailability::installed);
    ASSERT_EQ(::chmod((package.directory() / "verified-stamp").c_str(), 0666), 0);
    // With fingerprints forgotten, only the stamp could answer, and a stamp file others may write
    // is ignored.
    InstalledModelPackage::forgetFingerprints();
    EXPECT_EQ(package.state(), TranscriptionEngineAvailability::installed);
    EXPECT_EQ(fullChecks(), 4U);
}

// A non-empty folder at the stamp's name makes the stamp unwritable, whoever runs the test.
void blockStamp(const InstalledModelPackage& package) {
    fs::create_directories(package.directory() / "verified-stamp" / "inside");
}

TEST_F(InstalledModelPackageTest, UnwritablePackageFolderKeepsTheCheckInTheStateFolder) {
    // With a kept-checks folder set, a check that cannot be stamped beside the model goes to
    // state/model-checks, under the package folder's name plus ".verified".
    InstalledModelPackage::keepChecks(InstalledModelPackage::keptChecksFolder(state));
    layFiles(package, second);
    blockStamp(package);
    package.writeManifest({});
    EXPECT_EQ(
        logged(
            "models: local:test/pkg-a: kept its check in the state folder, not beside the model"),
        1U);
    EXPECT_TRUE(fs::exists(state / "model-checks" / "local_test_pkg-a.verified"));
    // A fresh process finds the kept check and passes without a full check.
    InstalledModelPackage::forgetFingerprints();
    EXPECT_EQ(package.state(), TranscriptionEngineAvailability::installed);
    EXPECT_EQ(fullChecks(), 1U);
    // Touching a file changes its stamp but not its content identity.
    fs::last_write_time(package.directory() / "a.bin", fs::file_time_type::clock::now());
    EXPECT_EQ(package.state(), TranscriptionEngineAvailability::installed);
    // Only the modification time changed, so the kept check still answers and the full checks stay
    // at 1.
    EXPECT_EQ(fullChecks(), 1U);
}

TEST_F(InstalledModelPackageTest, WithoutKeptFolderEveryProcessChecksOnce) {
    layFiles(package, second);
    blockStamp(package);
    package.writeManifest({});
    // With no kept folder and no stamp, only the in-process fingerprint remembers the pass.
    EXPECT_EQ(logged("models: local:test/pkg-a: its check could not be kept for later programs"),
              1U);
    EXPECT_EQ(package.state(), TranscriptionEngineAvailability::installed);
    EXPECT_EQ(fullChecks(), 1U);
    InstalledModelPackage::forgetFingerprints();
    EXPECT_EQ(package.state(), TranscriptionEngineAvailability::installed);
    // Once fingerprints are forgotten nothing remembers the pass, so state() checks in full again.
    EXPECT_EQ(fullChecks(), 2U);
}

TEST_F(InstalledModelPackageTest, ReinstallAfterRemoveIsCheckedInFull) {
    // 5,000,003 bytes leaves room for bytes between the sampled spans.
    const auto large = generated(5000003);
    const InstalledModelPackage big{models, entry(large)};
    InstalledModelPackage::keepChecks(InstalledModelPackage::keptChecksFolder(state));
    layFiles(big, large);
    big.writeManifest({});
    // remove deletes the package folder and its kept check in the state folder, so no record of
    // the old pass is left for a reinstall.
    big.remove();
    EXPECT_FALSE(fs::exists(big.directory()));
    EXPECT_FALSE(fs::exists(state / "model-checks" / "local_test_pkg-a.verified"));
    EXPECT_EQ(big.state(), TranscriptionEngineAvailability::notInstalled);

    // Offset 70,000 lies between the first and second sampled spans.
    auto corrupted = large;
    corrupted[70000] = static_cast<char>(corrupted[70000] ^ 1);
    layFiles(big, corrupted);
    // writeManifest checks the reinstalled files in full, so the byte flipped at offset 70,000
    // shows as a digest failure.
    EXPECT_EQ(testing::thrownCase<Failure>([&] { big.writeManifest({}); }), Failure::Case::digest);
    EXPECT_NO_THROW(big.remove());
    EXPECT_NO_THROW(big.remove());  // nothing left to delete
}

TEST_F(InstalledModelPackageTest, VerifiedFileNamesOnlyCatalogFiles) {
    layFiles(package, second);
    package.writeManifest({});
    // A name the catalog does not list throws CompanionBackendError with
    // transcriptionBackendUnavailable instead of giving a path.
    EXPECT_EQ(package.verifiedFile("b.bin"), package.directory() / "b.bin");
    EXPECT_EQ(
        testing::thrownCase<CompanionBackendError>([&] { package.verifiedFile("model.onnx"); }),
        CompanionBackendError::Case::transcriptionBackendUnavailable);
}

TEST(InstalledModelPackageDigests, MatchIndependentValues) {
    testing::ScratchFolder scratch;
    // Each kind holds vectors of a size and the SHA-256 text expected for the generated bytes of
    // that size.
    const auto vectors = testing::testDataJson("models/package-digests.json");
    for (const char* kind : {"sample", "span", "whole"}) {
        for (const auto& vector : vectors.at(kind)) {
            const auto size = vector.at("size").get<std::int64_t>();
            SCOPED_TRACE(std::string(kind) + " " + std::to_string(size));
            const auto path = scratch / "file";
            writeFile(path, generated(static_cast<std::size_t>(size)));
            // sample and span take the file size along with the path, while whole hashes the
            // entire file.
            const auto digest =
                std::string(kind) == "sample" ? InstalledModelPackage::sampleDigest(path, size)
                : std::string(kind) == "span" ? InstalledModelPackage::spanDigest(path, size)
                                              : InstalledModelPackage::sha256(path);
            EXPECT_EQ(digest, vector.at("sha256").get<std::string>());
        }
    }
}

TEST(InstalledModelPackageDigests, StampPartNamesSizeTimeAndSample) {
    testing::ScratchFolder scratch;
    const auto path = scratch / "file";
    writeFile(path, generated(100));
    const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    // A stamp part joins the name, the byte count, the modification time as seconds.fraction and
    // the sample digest with colons.
    EXPECT_EQ(InstalledModelPackage::stampPart("p", path),
              "p:100:1700000000.0:" + InstalledModelPackage::sampleDigest(path, 100));
    const struct timespec fraction[2] = {{1700000000, 250000000}, {1700000000, 250000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), fraction, 0), 0);
    // 250,000,000 nanoseconds prints as .25 with trailing zeros dropped, while a zero fraction
    // prints as .0.
    EXPECT_EQ(InstalledModelPackage::stampPart("p", path),
              "p:100:1700000000.25:" + InstalledModelPackage::sampleDigest(path, 100));
    // A file that does not exist gives no part at all.
    EXPECT_FALSE(InstalledModelPackage::stampPart("q", scratch / "missing"));
}

}  // namespace
}  // namespace kavri::installedmodelpackagetest
