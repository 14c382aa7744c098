// Checking a 1 GiB model file in the temporary folder ($TMPDIR): a plain OpenSSL SHA-256 loop
// over it (4 MiB reads) as the baseline, the package's full check of it, and a check that passes
// by the fingerprint kept in the process. Bytes per second are reported for the two full reads;
// compare the full check with the plain loop, and the fingerprint with the full check.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backend/models/InstalledModelPackage.hpp"
#include "logging/KavriLog.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace {

namespace fs = std::filesystem;
using kavri::InstalledModelPackage;

constexpr std::int64_t fileBytes = 1LL << 30;

std::string plainSha256(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::vector<unsigned char> buffer(4 << 20);
    for (;;) {
        const auto got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) std::abort();
        if (got == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

// One package of one 1 GiB file, laid out once for all three benchmarks.
struct BigPackage {
    kavri::testing::ScratchFolder scratch;
    std::unique_ptr<InstalledModelPackage> package;
    fs::path file;

    BigPackage() {
        kavri::KavriLog::setSink({});
        kavri::ModelCatalog::Entry entry;
        entry.backendID = "local:bench/big";
        const InstalledModelPackage layout(scratch.path(), entry);
        fs::create_directories(layout.directory());
        file = layout.directory() / "model.bin";
        {
            std::ofstream out(file, std::ios::binary);
            std::string piece(1 << 20, '\0');
            for (std::int64_t written = 0; written < fileBytes; written += piece.size()) {
                for (std::size_t i = 0; i < piece.size(); i += 64) {
                    piece[i] = static_cast<char>((written >> 20) + i);
                }
                out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            }
        }
        entry.files = {{.name = "model.bin", .sha256 = plainSha256(file), .byteCount = fileBytes}};
        package = std::make_unique<InstalledModelPackage>(scratch.path(), entry);
        package->writeManifest({"model.bin"});
    }
};

BigPackage& big() {
    static BigPackage shared;
    return shared;
}

void plainOpenSslLoop(benchmark::State& state) {
    const auto& file = big().file;
    for (auto _ : state) benchmark::DoNotOptimize(plainSha256(file));
    state.SetBytesProcessed(state.iterations() * fileBytes);
}

void fullCheck(benchmark::State& state) {
    const auto& package = *big().package;
    for (auto _ : state) package.verifyFully({});
    state.SetBytesProcessed(state.iterations() * fileBytes);
}

void checkByFingerprint(benchmark::State& state) {
    const auto& package = *big().package;
    package.verify({});
    for (auto _ : state) package.verify({});
}

}  // namespace

BENCHMARK(plainOpenSslLoop)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(fullCheck)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(checkByFingerprint)->Unit(benchmark::kMicrosecond);
