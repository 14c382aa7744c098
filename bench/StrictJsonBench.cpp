// Strict operation JSON reading against nlohmann's own parse of the same bytes, for records of
// 1 MiB and 16 MiB: transcript-like objects with texts, whole and fractional numbers, booleans,
// nulls, nested lists and base64 payloads.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "backend/models/StrictOperationJSON.hpp"

namespace kavri::strictjsonbench {
namespace {

// Appends one transcript-like segment object at a time until the text reaches targetBytes - 200,
// then closes the list and the outer object; only the 1 MiB and 16 MiB sizes are passed in.
std::string record(std::size_t targetBytes) {
    std::string text =
        R"({"version":"kavri.private-beta-operation.v1","requestID":"0123456789abcdef0123456789abcdef",)"
        R"("segments":[)";
    // Each segment is appended whole, so the record overshoots targetBytes - 200 by at most one
    // segment plus the closing text.
    for (std::size_t i = 0; text.size() < targetBytes - 200; ++i) {
        if (i > 0) text += ',';
        const std::string start = std::to_string(i * 4000);
        text +=
            R"({"startMilliseconds":)" + start + R"(,"endMilliseconds":)" +
            std::to_string(i * 4000 + 3500) +
            R"(,"text":"Vi ses i morgen p\u00e5 kontoret, s\u00e5 g\u00e5r vi igennem planen \u2013 okay? )" +
            "Caf\xC3\xA9 med Ren\xC3\xA9"
            "e.\"" +
            R"(,"speaker":"S)" + std::to_string(i % 4) + R"(","confidence":0.)" +
            std::to_string(9000 + i % 999) +
            R"(,"final":true,"note":null,)"
            R"("wordStartsMilliseconds":[)" +
            start + "," + std::to_string(i * 4000 + 420) + "," + std::to_string(i * 4000 + 910) +
            "," + std::to_string(i * 4000 + 1733) + "]";
        // Segments 0, 16, 32 and so on also carry a base64 "sealed" field.
        if (i % 16 == 0)
            text +=
                R"(,"sealed":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEy")";
        text += '}';
    }
    text += R"(],"finished":true})";
    return text;
}

// Both records are built on the first call; any argument other than 1 yields the 16 MiB record.
const std::string& sample(std::int64_t mebibytes) {
    static const std::string one = record(1 << 20);
    static const std::string sixteen = record(16 << 20);
    return mebibytes == 1 ? one : sixteen;
}

void strictRead(benchmark::State& state) {
    const std::string& bytes = sample(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(kavri::StrictOperationJSON::decode(bytes));
    // Bytes processed is iterations times the record size, so the two readers' throughputs compare
    // directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void nlohmannParse(benchmark::State& state) {
    const std::string& bytes = sample(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(kavri::Json::parse(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

// Each Arg reaches sample through state.range(0).
BENCHMARK(strictRead)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(nlohmannParse)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace kavri::strictjsonbench
