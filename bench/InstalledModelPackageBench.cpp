// Checking a 1 GiB model file in the temporary folder ($TMPDIR): a plain OpenSSL SHA-256 loop
// over it (4 MiB reads) as the baseline, the package's full check of it, and a check that passes
// by the fingerprint kept in the process. Bytes per second are reported for the two full reads;
// compare the full check with the plain loop, and the fingerprint with the full check.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchFiles.hpp"
#include "backend/models/InstalledModelPackage.hpp"
#include "logging/KavriLog.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace {

namespace fs = std::filesystem;
using kavri::InstalledModelPackage;
using kavri::bench::plainSha256;

constexpr std::int64_t fileBytes = 1LL << 30;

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
        kavri::bench::writePatternFile(file, fileBytes);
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
