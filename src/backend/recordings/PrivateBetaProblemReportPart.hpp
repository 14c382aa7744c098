#pragma once
// The computer's part of a problem report: app and version, facts about the computer, the
// backends and states it reports, its recent crash lines and the newest lines of its log. Every
// text is redacted (one identifier-number table for the whole part), made one line and cut to a
// number of characters (extended grapheme clusters); lists and maps are cut to their limits, the
// log to a byte budget. Construction never fails. An immutable value; any thread.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/recordings/PrivateBetaRecordingAnswer.hpp"

namespace kavri {

class PrivateBetaProblemReportPart : public ManifestRecordingAnswer {
  public:
    static constexpr std::string_view version = "kavri.problem-report-part.v1";
    // Published with the other limits; the part does not measure its own encoded size.
    static constexpr std::size_t maximumBytes = 1'048'576;
    static constexpr std::size_t maximumFactCharacters = 256;
    static constexpr std::size_t maximumLineCharacters = 4'096;
    static constexpr std::size_t maximumBackends = 16;
    static constexpr std::size_t maximumStates = 32;
    static constexpr std::size_t maximumCrashes = 64;
    static constexpr std::size_t maximumLogLines = 20'000;
    // Three quarters of maximumBytes; a kept log line costs its UTF-8 length plus 3 bytes.
    static constexpr std::size_t logBudgetBytes = 786'432;
    static constexpr std::size_t logLineOverheadBytes = 3;
    static constexpr std::string_view pairedPhoneLine = "problem_report_missing_phone";

    // facts is the report facts object: "platform", "os", "deviceClass" as texts, "log" and
    // "crashes" as lists of texts; a missing key or another type reads as empty. States are
    // taken in ascending order of their keys' NFC forms; of keys that become equal once tidied,
    // the first in that order is kept.
    PrivateBetaProblemReportPart(const PrivateBetaAnalysisManifest& manifest, std::string_view app,
                                 std::string_view appVersion, const Json& facts,
                                 const std::vector<std::string>& backends,
                                 const std::map<std::string, std::string>& states,
                                 std::chrono::system_clock::time_point createdAt);
    // Backends [pairedPhoneLine]; states "recording" (recording or idle), "jobs" (busy or idle)
    // and "link" (connected).
    PrivateBetaProblemReportPart(const PrivateBetaAnalysisManifest& manifest, std::string_view app,
                                 std::string_view appVersion, const Json& facts, bool recording,
                                 bool jobsBusy, std::chrono::system_clock::time_point createdAt);

    // Every scalar U+0000 to U+0008, U+000A to U+001F and U+007F becomes a space; the tab and
    // all else stay. The scalar count is unchanged.
    static std::string oneLine(std::string_view text);
    // From a bundle-style information map: "CFBundleShortVersionString", then " (" and
    // "CFBundleVersion" and ")" when that is a non-empty text too; "-" without a non-empty short
    // version or without a map (null pointer).
    static std::string ownVersion(const Json* information);
    // The information map of this build: the project version under
    // "CFBundleShortVersionString" and the build revision under "CFBundleVersion".
    static Json buildInformation();

    const std::string& app() const noexcept { return app_; }
    const std::string& appVersion() const noexcept { return appVersion_; }
    const std::string& platform() const noexcept { return platform_; }
    const std::string& os() const noexcept { return os_; }
    const std::string& deviceClass() const noexcept { return deviceClass_; }
    const std::vector<std::string>& backends() const noexcept { return backends_; }
    const std::map<std::string, std::string>& states() const noexcept { return states_; }
    const std::vector<std::string>& crashes() const noexcept { return crashes_; }
    // Oldest first.
    const std::vector<std::string>& logLines() const noexcept { return logLines_; }

    std::string_view answerVersion() const override { return version; }
    // The nine keys "app", "appVersion", "platform", "os", "deviceClass", "backends", "states",
    // "crashes" and "logLines".
    Json answerFields() const override;

  private:
    std::string app_;
    std::string appVersion_;
    std::string platform_;
    std::string os_;
    std::string deviceClass_;
    std::vector<std::string> backends_;
    std::map<std::string, std::string> states_;
    std::vector<std::string> crashes_;
    std::vector<std::string> logLines_;
};

}  // namespace kavri
