/*
 * Keeps a computed score as a JSON file and decides when that file can be answered as it is.
 * current() returns the kept bytes untouched when no check is asked and reads() accepts them.
 * Otherwise it calls the facts source and the clock once each, builds a ComputerScore, encodes it
 * and atomically replaces the file. reads() parses the text and validates it field by field
 * through wholeAtLeast and partUsable, turning any thrown error into false. encoded() builds one
 * object per part from the score's parts, taken by position, and writes it through JsonWriter.
 */
#include "inference/score/ComputerScoreKeeper.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "platform/json/JsonMember.hpp"
#include "platform/json/JsonNumbers.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/system/AtomicFileWriter.hpp"
#include "platform/system/WholeFile.hpp"

namespace kavri {

namespace {

// The file's bytes; none when it is missing, unreadable or too large to be a kept score.
std::optional<std::string> readKept(const std::filesystem::path& path) {
    return WholeFile::read(path, ComputerScoreKeeper::largestUsableFile, WholeFile::Longer::refuse);
}

// A whole number of at least minimum, read by the exact-integer rule.
std::optional<std::int64_t> wholeAtLeast(const Json& object, const char* key,
                                         std::int64_t minimum) {
    // A missing key and a value that fails the exact-integer rule both give none, as does a value
    // below minimum. For "maximum" the caller passes the points as the minimum, so points 30 with
    // maximum 29 fails.
    const Json* found = member(object, key);
    const auto value = found ? wholeInt64(*found) : std::nullopt;
    if (!value || *value < minimum) return std::nullopt;
    return value;
}

// A null fact means only "points" and "maximum" are required, as for "gpu". Any other keys in the
// part, such as a device name, are ignored.
bool partUsable(const Json& kept, const char* part, const char* fact) {
    const Json* object = member(kept, part);
    if (object == nullptr || !object->is_object()) return false;
    const auto points = wholeAtLeast(*object, "points", 0);
    // Maximum is only compared with points, never with a fixed ceiling, so a maximum of 500 still
    // passes.
    if (!points || !wholeAtLeast(*object, "maximum", *points)) return false;
    return fact == nullptr || wholeAtLeast(*object, fact, 0).has_value();
}

bool isText(const Json* value) {
    return value != nullptr && value->is_string();
}

Json part(const ComputerScore::Scored& scored) {
    return Json{{"maximum", scored.maximum}, {"points", scored.points}};
}

}  // namespace

ComputerScoreKeeper::ComputerScoreKeeper(const std::filesystem::path& stateDirectory,
                                         FactsSource facts, Clock now)
    : file_(stateDirectory / fileName), facts_(std::move(facts)), now_(std::move(now)) {}

// Without a check, a kept file that is missing, oversized or rejected by reads falls through to a
// fresh score.
std::string ComputerScoreKeeper::current(bool check) const {
    if (!check) {
        // The bytes are returned exactly as read, so whitespace the writer would never produce
        // survives.
        if (auto kept = readKept(file_); kept && reads(*kept)) return std::move(*kept);
    }
    const ComputerScore score(facts_());
    std::string bytes = encoded(score, PrivateBetaOperationUTC::canonical(now_()));
    // A throw from the writer leaves current() without returning bytes, so callers never receive a
    // score that was not stored.
    AtomicFileWriter::replace(file_, bytes);
    return bytes;
}

bool ComputerScoreKeeper::reads(std::string_view bytes) noexcept {
    try {
        const Json kept = parseJsonText(bytes);
        if (!kept.is_object()) return false;
        const Json* scoreValue = member(kept, "score");
        // By the exact-integer rule, 72.0 counts as whole, while 72.5, true, "67" and 1e300 do
        // not, as the tests show.
        const auto score = scoreValue ? wholeInt64(*scoreValue) : std::nullopt;
        if (!score || *score < 0 || *score > 100) return false;
        const Json* tier = member(kept, "tier");
        // The tier must match one raw value exactly, including case. It is not compared with the
        // score.
        if (!isText(tier) || !ComputerScoreTiers::fromRawValue(tier->get_ref<const std::string&>()))
            return false;
        const Json* checkedAt = member(kept, "checkedAt");
        if (!isText(checkedAt) ||
            !PrivateBetaOperationUTC::date(checkedAt->get_ref<const std::string&>())) {
            return false;
        }
        // "npus" and any unknown keys are not checked.
        return partUsable(kept, "gpu", nullptr) && partUsable(kept, "memory", "bytes") &&
               partUsable(kept, "cpu", "cores") && partUsable(kept, "disk", "freeBytes");
    } catch (...) {
        return false;
    }
}

std::string ComputerScoreKeeper::encoded(const ComputerScore& score, UtcMilliseconds checkedAt) {
    const auto& parts = score.parts();
    const ComputerFacts& facts = score.facts();
    // Parts are taken by position in the order gpu, memory, cpu, disk.
    Json gpu = part(parts[0]);
    // Name and kind are added only when a graphics device earned the points. Otherwise "gpu" holds
    // just "maximum" and "points".
    if (const auto& device = score.graphics()) {
        gpu["name"] = device->name();
        gpu["separate"] = device->kind() == ComputeDeviceKind::gpu;
    }
    Json memory = part(parts[1]);
    memory["bytes"] = facts.memoryBytes;
    Json cpu = part(parts[2]);
    cpu["cores"] = facts.physicalCores;
    Json disk = part(parts[3]);
    // A negative free disk is clamped to 0, so the written file still passes the freeBytes ≥ 0
    // rule in reads; for example, -5 becomes 0.
    disk["freeBytes"] = std::max<std::int64_t>(facts.freeDiskBytes, 0);
    Json kept = {
        {"checkedAt", PrivateBetaOperationUTC::string(checkedAt)},
        {"cpu", std::move(cpu)},
        {"disk", std::move(disk)},
        {"gpu", std::move(gpu)},
        {"memory", std::move(memory)},
        {"npus", facts.npus},
        {"score", score.score()},
        {"tier", std::string(ComputerScoreTiers::rawValue(score.tier()))},
    };
    // The tests show compact output with sorted keys and "/" escaped as "\/".
    return JsonWriter::platformStyle(kept);
}

}  // namespace kavri
