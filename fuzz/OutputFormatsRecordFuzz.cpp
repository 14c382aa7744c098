// Reads two output-format records from arbitrary bytes: each must be refused or accepted, never
// crash. Accepted records must read back from their own bytes, and merging and folding them must
// give records that pass the record checks: a record merged with itself is its de-duplication,
// and the merge does not depend on which record receives (both devices must converge).

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "rules/KavriRulesError.hpp"
#include "rules/formats/OutputFormatsRecord.hpp"

namespace {

using kavri::OutputFormatsRecord;

void require(bool holds) {
    if (!holds) std::abort();
}

std::optional<OutputFormatsRecord> read(const std::string& bytes) {
    try {
        return OutputFormatsRecord::fromData(bytes);
    } catch (const kavri::KavriRulesError&) {
        return std::nullopt;
    }
}

// The record passes the checks again when read from its own bytes and answers the same.
void requireChecked(const OutputFormatsRecord& record) {
    const auto again = read(record.data());
    require(again && *again == record);
}

void requireSettled(const OutputFormatsRecord& a) {
    requireChecked(a);
    const auto folded = a.deduplicating();
    requireChecked(folded.record);
    require(folded.droppedFormats == 0);
    require(a.merged(a) == folded.record);
    require(folded.record.deduplicated() == folded.record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    const std::string first = provider.ConsumeRandomLengthString(size);
    const std::string second = provider.ConsumeRemainingBytesAsString();
    const auto a = read(first);
    const auto b = read(second);
    if (a) requireSettled(*a);
    if (b) requireSettled(*b);
    if (a && b) {
        const auto merged = a->merging(*b);
        requireChecked(merged.record);
        require(b->merged(*a) == merged.record);
        require(merged.record.deduplicated() == merged.record);
        require(merged.record.formats().size() <= OutputFormatsRecord::maximumFormats);
    }
    return 0;
}
