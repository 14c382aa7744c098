// Serves fuzzed transcript pages in a cycle to the notes transcript reader with fuzzed speaker
// turns and names: the reading must end (every page it asks for lies further on) and refuse only
// with the rules' own error; the lines it answers carry one label each only where turns exist.

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/json/JsonReader.hpp"
#include "rules/KavriRulesError.hpp"
#include "rules/notes/OutlineTranscript.hpp"

namespace {

using kavri::Json;
using kavri::OutlineSpeakers;
using kavri::OutlineSpeakerTurn;
using kavri::OutlineTranscript;

constexpr std::size_t maximumPages = 8;
constexpr std::size_t maximumTurns = 8;

void require(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    std::vector<OutlineSpeakerTurn> turns(
        provider.ConsumeIntegralInRange<std::size_t>(0, maximumTurns));
    for (auto& turn : turns) {
        turn.startMs = provider.ConsumeIntegralInRange<std::int64_t>(-1000, 1'000'000);
        turn.endMs = provider.ConsumeIntegralInRange<std::int64_t>(-1000, 1'000'000);
        turn.speaker = provider.ConsumeIntegralInRange<std::int64_t>(-2, 4);
    }
    OutlineSpeakers::Names names;
    if (provider.ConsumeBool()) names[provider.ConsumeIntegralInRange<std::int64_t>(-2, 4)] = "Ann";

    std::vector<Json> pages;
    while (provider.remaining_bytes() > 0 && pages.size() < maximumPages) {
        const auto text = provider.ConsumeRandomLengthString(size);
        auto page = kavri::JsonReader::plain(text, 64);
        pages.push_back(page ? std::move(*page) : Json::object());
    }
    if (pages.empty()) pages.push_back(Json::object());

    std::size_t served = 0;
    const OutlineTranscript::PageReader reader = [&](std::int64_t) {
        // Each page is asked for further on than the one before, so the cycle cannot be
        // walked round more than once.
        require(served <= pages.size());
        return pages[served++ % pages.size()];
    };
    try {
        const auto lines = OutlineTranscript::lines(turns, names, reader);
        for (const auto& line : lines) {
            require(line.startMs && line.endMs);
            if (turns.empty()) require(!line.speaker);
        }
    } catch (const kavri::KavriRulesError&) {
    }
    return 0;
}
