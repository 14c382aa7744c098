/*
 * Builds the header facts of a problem report as a JSON object. facts sorts each log line into the
 * ordinary lines or the crash lines by isCrash, keeping the given order in both, and adds the
 * platform, version text and device class from a System. The one-argument facts reads
 * System::current from OperatingSystem at call time. The two-argument form takes the System as
 * given.
 */
#include "logging/KavriReportFacts.hpp"

#include <nlohmann/json.hpp>

#include "platform/system/OperatingSystem.hpp"

namespace kavri {

namespace {

// Splits text at separator, dropping empty parts, after at most maxSplits parts: the rest of
// the text, from just after the separator that ended the last part, is one more part.
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator,
                                                 std::size_t maxSplits) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != separator) continue;
        const bool added = at > start;
        if (added) parts.push_back(text.substr(start, at - start));
        start = at + 1;
        // The break comes only after a non-empty part fills the quota, so start already points
        // past its separator, and leading or doubled separators never count toward it.
        if (added && parts.size() == maxSplits) break;
    }
    // With maxSplits 2, "T ERROR crash: x" gives "T", "ERROR" and the remainder "crash: x"; a
    // remainder keeps any blanks that lead it.
    if (start < text.size()) parts.push_back(text.substr(start));
    return parts;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

KavriReportFacts::System KavriReportFacts::System::current() {
    return {OperatingSystem::platform(), OperatingSystem::versionText(),
            OperatingSystem::deviceModel()};
}

Json KavriReportFacts::facts(const std::vector<std::string>& lines) {
    return facts(lines, System::current());
}

Json KavriReportFacts::facts(const std::vector<std::string>& lines, const System& system) {
    Json log = Json::array(), crashes = Json::array();
    for (const auto& line : lines) (isCrash(line) ? crashes : log).push_back(line);
    Json facts = Json::object();
    facts["platform"] = system.platform;
    facts["os"] = system.os;
    // A missing model falls back to "linux", giving "computer, linux".
    facts["deviceClass"] = "computer, " + system.deviceModel.value_or("linux");
    facts["log"] = std::move(log);
    facts["crashes"] = std::move(crashes);
    return facts;
}

bool KavriReportFacts::isCrash(std::string_view line) {
    // Fewer than three parts means the line has no area; "a b" gives only two.
    const auto parts = splitDroppingEmpty(line, ' ', 2);
    if (parts.size() != 3) return false;
    // Leading colons count as empty pieces and are skipped, so "::crash: x" still gives "crash"; a
    // part with no colon is taken whole.
    const auto pieces = splitDroppingEmpty(parts[2], ':', 1);
    if (pieces.empty()) return false;
    return pieces[0] == "crash" || endsWith(pieces[0], "/crash");
}

}  // namespace kavri
