// Checks a small stand-in package whose "manifest.json" and "verified-stamp" are fuzzed bytes:
// the check may pass or fail but never crash, and a manifest the check must refuse (too long,
// not an object, another version or backend id) never passes. Input: two little-endian bytes
// giving the stamp's length, the stamp, then the manifest.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "backend/models/InstalledModelPackage.hpp"
#include "logging/KavriLog.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/json/JsonNumbers.hpp"

namespace {

namespace fs = std::filesystem;
using kavri::InstalledModelPackage;

// The package is made with this id, and acceptable requires a manifest's backendId to match it
// exactly.
constexpr std::string_view backendID = "local:fuzz/package";
// Its digest and byte count (1000) go into the catalog entry, and the file is written once, so
// only the manifest and stamp vary between inputs.
const std::string weights(1000, 'w');

void check(bool holds) {
    if (!holds) std::abort();
}

void writeFile(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Built on the first input and kept. The directory name carries the process id, so separate
// fuzzing processes do not share files.
const InstalledModelPackage& package() {
    static const InstalledModelPackage made = [] {
        kavri::KavriLog::setSink({});
        const auto root =
            fs::temp_directory_path() / ("kavri-fuzz-package-" + std::to_string(::getpid()));
        kavri::ModelCatalog::Entry entry;
        entry.backendID = std::string(backendID);
        entry.files = {{.name = "w.bin",
                        .sha256 = kavri::Sha256::hexDigest(weights),
                        .byteCount = static_cast<std::int64_t>(weights.size())}};
        InstalledModelPackage package(root, entry);
        fs::create_directories(package.directory());
        fs::permissions(package.directory(), fs::perms::owner_all);
        writeFile(package.directory() / "w.bin", weights);
        return package;
    }();
    return made;
}

// Repeats the manifest rules the check must enforce. It is a necessary condition only: a manifest
// that passes here may still fail verify.
bool acceptable(std::string_view manifest) {
    if (manifest.size() > InstalledModelPackage::largestManifest) return false;
    const auto value = kavri::parseJsonText(manifest);
    if (!value.is_object()) return false;
    const auto version = value.find("version");
    const auto id = value.find("backendId");
    return version != value.end() && version->is_string() &&
           version->get<std::string>() == InstalledModelPackage::manifestVersion &&
           id != value.end() && id->is_string() && id->get<std::string>() == backendID;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // Bytes 0x05, 0x01 ask for a 261-byte stamp. With 10 input bytes it is cut to the 8 that
    // remain, leaving the manifest empty.
    const std::size_t stampLength = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
    const std::string_view stamp(reinterpret_cast<const char*>(data) + 2, stampLength);
    const std::string_view manifest(reinterpret_cast<const char*>(data) + 2 + stampLength,
                                    size - 2 - stampLength);
    const auto& checked = package();
    // Truncating writes replace the previous input's files before verify reads them.
    writeFile(checked.directory() / "manifest.json", manifest);
    writeFile(checked.directory() / "verified-stamp", stamp);
    InstalledModelPackage::forgetFingerprints();
    bool passed = false;
    try {
        checked.verify({});
        passed = true;
    } catch (const std::exception& error) {
        // Every refusal, whatever its exception type, must come with a non-empty reason.
        check(!InstalledModelPackage::reason(error).empty());
    }
    check(!passed || acceptable(manifest));
    return 0;
}
