/*
 * Builds the fields of a problem report from the app's facts. Every text passes through one Tidier
 * that redacts it with KavriLogRedaction, flattens control bytes and cuts it to a character count,
 * all with one identifier table for the whole part. The lists are capped in different ways:
 * backends keep the first ones, states the first by normalized key, crashes the last ones, and log
 * lines the newest that fit a byte budget. answerFields emits the results as JSON, and ownVersion
 * reads back the version that buildInformation builds.
 */
#include "backend/recordings/PrivateBetaProblemReportPart.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "logging/KavriLogIdNumbers.hpp"
#include "logging/KavriLogRedaction.hpp"
#include "platform/system/BuildVersion.hpp"
#include "platform/text/UnicodeCounts.hpp"
#include "platform/text/UnicodeNormalization.hpp"
#include "platform/text/Utf8.hpp"

namespace kavri {

namespace {

using Part = PrivateBetaProblemReportPart;

// Cleaning with the part's one identifier table, then one line, then the first N characters.
class Tidier {
  public:
    // The order matters: the text is redacted before it is flattened, and the cut comes last, on a
    // grapheme boundary, so no character is split in half.
    std::string operator()(std::string_view text, std::size_t maximumCharacters) {
        std::string tidied = Part::oneLine(KavriLogRedaction::clean(text, &ids_));
        tidied.resize(unicode::graphemePrefixBytes(tidied, maximumCharacters));
        return tidied;
    }

  private:
    // One table serves every field of the part.
    KavriLogIdNumbers ids_;
};

// Answers an empty view when facts is not an object, the key is missing, or its value is not a
// string. The view points into facts.
std::string_view factText(const Json& facts, const char* key) {
    if (!facts.is_object()) return {};
    const auto found = facts.find(key);
    if (found == facts.end() || !found->is_string()) return {};
    return found->get_ref<const std::string&>();
}

// The fact as a list of texts; a list holding anything but texts reads as empty too.
std::vector<std::string_view> factLines(const Json& facts, const char* key) {
    if (!facts.is_object()) return {};
    const auto found = facts.find(key);
    if (found == facts.end() || !found->is_array()) return {};
    std::vector<std::string_view> lines;
    lines.reserve(found->size());
    for (const Json& line : *found) {
        // A single element that is not text empties the whole list, not just that line.
        if (!line.is_string()) return {};
        lines.push_back(line.get_ref<const std::string&>());
    }
    return lines;
}

std::map<std::string, std::string> tidiedStates(const std::map<std::string, std::string>& states,
                                                Tidier& tidy) {
    // NFC forms compared as UTF-8 bytes compare by scalar value.
    std::vector<std::pair<std::string, const std::pair<const std::string, std::string>*>> sorted;
    sorted.reserve(states.size());
    for (const auto& entry : states)
        sorted.emplace_back(unicode::nfc(utf8::repaired(entry.first)), &entry);
    // A stable sort keeps the map's order for keys that normalize to the same form.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // The cap applies in normalized order before tidying, so the states dropped are the last by
    // that order.
    if (sorted.size() > Part::maximumStates) sorted.resize(Part::maximumStates);
    std::map<std::string, std::string> tidied;
    for (const auto& [normalized, entry] : sorted) {
        std::string key = tidy(entry->first, Part::maximumFactCharacters);
        std::string value = tidy(entry->second, Part::maximumFactCharacters);
        // Tidying can make two different keys equal; emplace then keeps the first of them.
        tidied.emplace(std::move(key), std::move(value));  // a colliding later key is dropped
    }
    return tidied;
}

// Newest first until the count, or the first line that does not fit the budget; oldest first out.
std::vector<std::string> tidiedLog(const std::vector<std::string_view>& log, Tidier& tidy) {
    std::vector<std::string> taken;
    std::size_t budget = Part::logBudgetBytes;
    for (auto line = log.rbegin(); line != log.rend(); ++line) {
        if (taken.size() == Part::maximumLogLines) break;
        std::string tidied = tidy(*line, Part::maximumLineCharacters);
        const std::size_t cost = tidied.size() + Part::logLineOverheadBytes;
        // The loop stops at the first line that does not fit rather than skipping it. With lines
        // A, B, C from oldest to newest, if C fits and B does not, only C is kept, even when A
        // would fit.
        if (cost > budget) break;
        budget -= cost;
        taken.push_back(std::move(tidied));
    }
    // Lines were taken newest first, so they are reversed back to oldest first.
    std::reverse(taken.begin(), taken.end());
    return taken;
}

}  // namespace

PrivateBetaProblemReportPart::PrivateBetaProblemReportPart(
    const PrivateBetaAnalysisManifest& manifest, std::string_view app, std::string_view appVersion,
    const Json& facts, const std::vector<std::string>& backends,
    const std::map<std::string, std::string>& states,
    std::chrono::system_clock::time_point createdAt)
    : ManifestRecordingAnswer(manifest, createdAt) {
    Tidier tidy;
    app_ = tidy(app, maximumFactCharacters);
    appVersion_ = tidy(appVersion, maximumFactCharacters);
    platform_ = tidy(factText(facts, "platform"), maximumFactCharacters);
    os_ = tidy(factText(facts, "os"), maximumFactCharacters);
    deviceClass_ = tidy(factText(facts, "deviceClass"), maximumFactCharacters);
    // Only the first maximumBackends entries are kept, in the given order.
    const std::size_t backendCount = std::min(backends.size(), maximumBackends);
    for (std::size_t i = 0; i < backendCount; ++i)
        backends_.push_back(tidy(backends[i], maximumLineCharacters));
    states_ = tidiedStates(states, tidy);
    const auto crashes = factLines(facts, "crashes");
    // Keeps the last maximumCrashes crashes; the min keeps the subtraction from going below zero.
    // With 5 crashes and a limit of 3, firstCrash is 2, keeping indices 2, 3 and 4.
    const std::size_t firstCrash = crashes.size() - std::min(crashes.size(), maximumCrashes);
    for (std::size_t i = firstCrash; i < crashes.size(); ++i)
        crashes_.push_back(tidy(crashes[i], maximumLineCharacters));
    logLines_ = tidiedLog(factLines(facts, "log"), tidy);
}

// Fills the general constructor with one backend line, pairedPhoneLine, and three fixed states,
// where "link" is always "connected".
PrivateBetaProblemReportPart::PrivateBetaProblemReportPart(
    const PrivateBetaAnalysisManifest& manifest, std::string_view app, std::string_view appVersion,
    const Json& facts, bool recording, bool jobsBusy,
    std::chrono::system_clock::time_point createdAt)
    : PrivateBetaProblemReportPart(manifest, app, appVersion, facts, {std::string(pairedPhoneLine)},
                                   {{"recording", recording ? "recording" : "idle"},
                                    {"jobs", jobsBusy ? "busy" : "idle"},
                                    {"link", "connected"}},
                                   createdAt) {}

std::string PrivateBetaProblemReportPart::oneLine(std::string_view text) {
    // Every scalar replaced is ASCII, and ASCII bytes never occur inside a longer UTF-8 sequence.
    std::string line(text);
    for (char& c : line) {
        const auto byte = static_cast<unsigned char>(c);
        // C0 control bytes other than tab, and DEL, become spaces, so the byte length never
        // changes.
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) c = ' ';
    }
    return line;
}

std::string PrivateBetaProblemReportPart::ownVersion(const Json* information) {
    // Counts a key only when its value is a non-empty string in an object.
    auto nonEmptyText = [information](const char* key) -> const std::string* {
        if (information == nullptr || !information->is_object()) return nullptr;
        const auto found = information->find(key);
        if (found == information->end() || !found->is_string() ||
            found->get_ref<const std::string&>().empty())
            return nullptr;
        return &found->get_ref<const std::string&>();
    };
    const std::string* shortVersion = nonEmptyText("CFBundleShortVersionString");
    // Without a short version the answer is "-", even when a build is present.
    if (shortVersion == nullptr) return "-";
    const std::string* build = nonEmptyText("CFBundleVersion");
    // For example, "1.2" with build "34" gives "1.2 (34)", and "1.2" with no build gives "1.2".
    return build == nullptr ? *shortVersion : *shortVersion + " (" + *build + ")";
}

// Uses the same two keys that ownVersion reads, so ownVersion of this gives "projectVersion
// (revision)" when both are non-empty.
Json PrivateBetaProblemReportPart::buildInformation() {
    Json information = Json::object();
    information["CFBundleShortVersionString"] = std::string(BuildVersion::projectVersion());
    information["CFBundleVersion"] = std::string(BuildVersion::revision());
    return information;
}

Json PrivateBetaProblemReportPart::answerFields() const {
    Json fields = Json::object();
    fields["app"] = app_;
    fields["appVersion"] = appVersion_;
    fields["platform"] = platform_;
    fields["os"] = os_;
    fields["deviceClass"] = deviceClass_;
    fields["backends"] = backends_;
    // The states map becomes a JSON object with keys in the map's order; the lists become arrays.
    fields["states"] = states_;
    fields["crashes"] = crashes_;
    fields["logLines"] = logLines_;
    return fields;
}

}  // namespace kavri
