// Reading an accelerator module that holds one 1 GiB file in the temporary folder ($TMPDIR):
// a bare OpenSSL SHA-256 loop over the file (4 MiB reads) as the baseline, and the module
// reader, which checks the file's size and streams its SHA-256. Bytes per second are reported
// for both; compare the reader with the plain loop.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <string>

#include "BenchFiles.hpp"
#include "inference/runtime/InstalledAcceleratorModule.hpp"
#include "logging/KavriLog.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::acceleratormodulereaderbench {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t moduleFileBytes = 1LL << 30;

// One module of one 1 GiB file, written once for both benchmarks.
struct BigModule {
    testing::ScratchFolder scratch;
    fs::path root = scratch / "modules";
    fs::path file = root / "whisper-cpu" / "bin" / "whisper-cli";

    BigModule() {
        KavriLog::setSink({});
        fs::create_directories(file.parent_path());
        kavri::bench::writePatternFile(file, moduleFileBytes);
        const AcceleratorModule module(
            "whisper-cpu", "whisper.cpp", "r1", ComputeBackend::cpu, "linux", "x86_64",
            std::nullopt, std::nullopt,
            {AcceleratorModuleFile("bin/whisper-cli", bench::plainSha256(file), moduleFileBytes)},
            "MIT", std::nullopt);
        std::ofstream(root / "whisper-cpu" / "manifest.json") << JsonWriter::plain(module.toJson());
    }
};

BigModule& big() {
    static BigModule shared;
    return shared;
}

void plainModuleFileLoop(benchmark::State& state) {
    const auto& file = big().file;
    for (auto _ : state) benchmark::DoNotOptimize(bench::plainSha256(file));
    state.SetBytesProcessed(state.iterations() * moduleFileBytes);
}

void moduleReader(benchmark::State& state) {
    const auto& root = big().root;
    for (auto _ : state) {
        if (InstalledAcceleratorModule::installed(root).size() != 1) state.SkipWithError("refused");
    }
    state.SetBytesProcessed(state.iterations() * moduleFileBytes);
}

}  // namespace
}  // namespace kavri::acceleratormodulereaderbench

BENCHMARK(kavri::acceleratormodulereaderbench::plainModuleFileLoop)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(kavri::acceleratormodulereaderbench::moduleReader)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
