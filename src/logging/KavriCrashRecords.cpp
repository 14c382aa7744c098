/*
 * Turns crash and hang diagnostic payloads in JSON form into short log lines, and logs a bounded
 * number of them. lines parses one payload, walks crashDiagnostics and then hangDiagnostics, and
 * builds each line with crashLine or hangLine; both append framesText for the payload's call-stack
 * tree. The lookup helpers objectAt, arrayAt and valueAt give an empty shared value or null when a
 * key is missing or has the wrong type, so a malformed payload only shortens a line.
 * KavriMetricKitCrashes::didReceive gathers the lines of every payload in a delivery before a
 * single keep call, so the keptLines cap applies per delivery, not per payload.
 */
#include "logging/KavriCrashRecords.hpp"

#include <unicode/uchar.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>

#include "logging/KavriLog.hpp"
#include "platform/json/Json.hpp"
#include "platform/json/JsonNumbers.hpp"
#include "platform/system/OperatingSystem.hpp"
#include "platform/text/Utf8.hpp"

namespace kavri {

namespace {

// A function-local static, so the reference that objectAt returns on a failed lookup stays valid
// after the call.
const Json& emptyObject() {
    static const Json empty = Json::object();
    return empty;
}

const Json& emptyArray() {
    static const Json empty = Json::array();
    return empty;
}

// The value under key when it is an object; an empty object otherwise.
const Json& objectAt(const Json& holder, const char* key) {
    if (!holder.is_object()) return emptyObject();
    const auto found = holder.find(key);
    return found != holder.end() && found->is_object() ? *found : emptyObject();
}

// The value under key when it is an array; an empty array otherwise.
const Json& arrayAt(const Json& holder, const char* key) {
    if (!holder.is_object()) return emptyArray();
    const auto found = holder.find(key);
    return found != holder.end() && found->is_array() ? *found : emptyArray();
}

// Null when holder is not an object or has no such key; unlike objectAt and arrayAt, the value's
// type is not checked here and is left to the caller.
const Json* valueAt(const Json& holder, const char* key) {
    if (!holder.is_object()) return nullptr;
    const auto found = holder.find(key);
    return found != holder.end() ? &*found : nullptr;
}

// A JSON number that is a whole value within the signed 64-bit range.
std::optional<std::int64_t> signedNumber(const Json* value) {
    return value ? wholeInt64(*value) : std::nullopt;
}

// A JSON number that is a whole value within the unsigned 64-bit range.
std::optional<std::uint64_t> unsignedNumber(const Json* value) {
    return value ? wholeUInt64(*value) : std::nullopt;
}

// Only A to Z are folded; every other byte is kept as is, so the "kavri" match in isOwnBinary
// ignores case only for ASCII letters.
std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Gives lower-case digits with no leading zeros: 255 gives "ff" and 0 gives "0". The largest
// uint64 needs 16 digits, which fits the 17-byte buffer, and no terminator is needed because the
// string is built from the range.
std::string hex(std::uint64_t number) {
    char digits[17];
    const auto end = std::to_chars(digits, digits + sizeof digits, number, 16).ptr;
    return std::string(digits, end);
}

// A frame counts as the program's own when its binary matches the executable name (if known), is
// exactly "App", or contains "kavri" in any ASCII case, such as "KavriBackendCore".
bool isOwnBinary(const std::string& name, const std::optional<std::string>& mainExecutable) {
    return (mainExecutable && name == *mainExecutable) || name == "App" ||
           lowerAscii(name).find("kavri") != std::string::npos;
}

// "; frames " and the program's own frames along the first-child chain of the attributed stack.
std::string framesText(const Json& tree, const std::optional<std::string>& mainExecutable) {
    // The chosen stack is the first whose threadAttributed is boolean true; a missing flag or a
    // non-boolean value such as "yes" falls back to the first stack.
    const Json& stacks = arrayAt(tree, "callStacks");
    if (stacks.empty()) return {};
    const Json* stack = &stacks.front();
    for (const Json& candidate : stacks) {
        const Json* attributed = valueAt(candidate, "threadAttributed");
        if (attributed && attributed->is_boolean() && attributed->get<bool>()) {
            stack = &candidate;
            break;
        }
    }
    std::vector<std::string> listed;
    const Json* frames = &arrayAt(*stack, "callStackRootFrames");
    // Only the first child is followed at each level, so sibling subtrees are never visited. The
    // walk stops at a frame with no subFrames, or once listedFrames (16) own frames are listed;
    // foreign frames do not count toward that limit.
    while (!frames->empty() && listed.size() < KavriCrashRecords::listedFrames) {
        const Json& frame = frames->front();
        const Json* binary = valueAt(frame, "binaryName");
        const auto offset = unsignedNumber(valueAt(frame, "offsetIntoBinaryTextSegment"));
        // A frame whose binary is not a string, or whose offset is negative, fractional or text,
        // is skipped, but its first child is still followed.
        if (binary && binary->is_string() && offset &&
            isOwnBinary(binary->get<std::string>(), mainExecutable)) {
            listed.push_back(binary->get<std::string>() + "@0x" + hex(*offset));
        }
        frames = &arrayAt(frame, "subFrames");
    }
    // When no frame qualifies the suffix is left out entirely, rather than a bare "; frames".
    if (listed.empty()) return {};
    std::string text = "; frames";
    for (const auto& entry : listed) text += " " + entry;
    return text;
}

// Reports exception type, code and signal in that fixed order, whatever the JSON key order. A
// value that is not a whole number in the int64 range is left out, and "no code" stands in when
// all three are left out. For example, signal 11, exceptionCode -3 and exceptionType 1 give
// "exception type 1, code -3, signal 11".
std::string crashLine(const Json& crash, const std::optional<std::string>& mainExecutable) {
    const Json& meta = objectAt(crash, "diagnosticMetaData");
    std::string parts;
    const std::pair<const char*, const char*> numbers[] = {
        {"exception type", "exceptionType"}, {"code", "exceptionCode"}, {"signal", "signal"}};
    for (const auto& [label, key] : numbers) {
        const auto number = signedNumber(valueAt(meta, key));
        if (!number) continue;
        if (!parts.empty()) parts += ", ";
        parts += std::string(label) + " " + std::to_string(*number);
    }
    if (parts.empty()) parts = "no code";
    return parts + framesText(objectAt(crash, "callStackTree"), mainExecutable);
}

// Accepts only ASCII digits and '.', so "1,5" fails. No number syntax is checked, so "." or
// "1.2.3" would pass as the first word.
bool isDigitOrDot(char32_t c) {
    return (c >= U'0' && c <= U'9') || c == U'.';
}

// Letters of any script; a combining mark counts as part of the letter before it.
bool isLetterWord(std::string_view word) {
    std::size_t at = 0;
    bool first = true;
    while (at < word.size()) {
        const auto scalar = utf8::decodeNext(word, at);
        if (!scalar) return false;
        const auto c = static_cast<UChar32>(*scalar);
        const bool mark = (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0;
        if (!u_isalpha(c) && (first || !mark)) return false;
        first = false;
    }
    return true;
}

// Exactly two blank-separated words: a number ("1.5") and a unit of letters ("sec").
bool isDuration(const std::string& text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    // Splits on single spaces and drops zero-length pieces, so "  2   s " still gives the two
    // words "2" and "s". The <= bound makes the loop take the piece after the last space.
    while (start <= text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (words.size() != 2) return false;
    for (const char c : words[0]) {
        // Casting through unsigned char keeps bytes above 0x7F at 128 to 255 rather than letting
        // them go negative; such bytes fail the check either way.
        if (!isDigitOrDot(static_cast<unsigned char>(c))) return false;
    }
    return isLetterWord(words[1]);
}

std::string hangLine(const Json& hang, const std::optional<std::string>& mainExecutable) {
    const Json* duration = valueAt(objectAt(hang, "diagnosticMetaData"), "hangDuration");
    const bool known =
        duration && duration->is_string() && isDuration(duration->get<std::string>());
    // A duration that passes isDuration is reported unchanged, extra blanks included; any other
    // string, or any non-string value, becomes "unknown length".
    return "hang of " + (known ? duration->get<std::string>() : std::string("unknown length")) +
           framesText(objectAt(hang, "callStackTree"), mainExecutable);
}

// The process-wide slot that install fills and isInstalled checks.
std::unique_ptr<KavriMetricKitCrashes>& installedReceiver() {
    static std::unique_ptr<KavriMetricKitCrashes> installed;
    return installed;
}

}  // namespace

std::vector<std::string> KavriCrashRecords::lines(
    std::string_view payload, const std::optional<std::string>& mainExecutable) {
    // Only an object root produces lines; any other parse result gives an empty list.
    const Json root = parseJsonText(payload);
    if (!root.is_object()) return {};
    std::vector<std::string> found;
    // Every crash line comes before every hang line, even when the payload interleaves the two
    // kinds.
    for (const Json& crash : arrayAt(root, "crashDiagnostics"))
        found.push_back(crashLine(crash, mainExecutable));
    for (const Json& hang : arrayAt(root, "hangDiagnostics"))
        found.push_back(hangLine(hang, mainExecutable));
    return found;
}

void KavriCrashRecords::keep(const std::vector<std::string>& lines) {
    // Lines past keptLines (8) are dropped silently; the earliest lines are the ones kept.
    const std::size_t count = std::min(lines.size(), keptLines);
    for (std::size_t i = 0; i < count; ++i) KavriLog::error(area, lines[i]);
}

void KavriMetricKitCrashes::install() {
    static std::once_flag once;
    // call_once means repeated or concurrent calls create the receiver only once.
    std::call_once(once, [] { installedReceiver() = std::make_unique<KavriMetricKitCrashes>(); });
}

bool KavriMetricKitCrashes::isInstalled() noexcept {
    return installedReceiver() != nullptr;
}

void KavriMetricKitCrashes::didReceive(const std::vector<std::string>& payloads) {
    // The executable name is read once per delivery and shared by every payload in it.
    const auto mainExecutable = OperatingSystem::executableName();
    std::vector<std::string> all;
    for (const auto& payload : payloads) {
        // A payload that is not a JSON object adds nothing. The lines of all payloads are joined
        // before the cap is applied.
        const auto found = KavriCrashRecords::lines(payload, mainExecutable);
        all.insert(all.end(), found.begin(), found.end());
    }
    KavriCrashRecords::keep(all);
}

}  // namespace kavri
