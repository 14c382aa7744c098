/*
 * Parses a notes run's settings JSON, refusing a missing or mistyped required part with one of two
 * KavriRulesError sentences. The constructor reads the commentary words, the fallback values and
 * words table, and the optional long-recording plan, whose constructor checks its bounds. retry
 * and cacheTranscript are read leniently. The top-level keys left after removing the five rule
 * keys become the first attempt's parameters, and request(attempt) lays retry over a copy of them.
 */
#include "rules/notes/NotesSettings.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <utility>
#include <vector>

#include "platform/json/JsonMember.hpp"
#include "platform/json/JsonNumbers.hpp"
#include "rules/KavriRulesError.hpp"
#include "rules/notes/NotesText.hpp"
#include "rules/notes/OutlineRun.hpp"

namespace kavri {

namespace {

constexpr const char* settingsRefusal = "the run's settings are not their shape";
constexpr const char* longRecordingRefusal = "the run's long-recording stages are not their shape";
// Keys consumed by the rules; every other top-level key is passed on as a request parameter.
constexpr const char* rulesKeys[] = {"checks", "values", "retry", "cacheTranscript",
                                     "longRecording"};

[[noreturn]] void refuse(const char* sentence) {
    throw KavriRulesError::refused(sentence);
}

// A number the phone's reader cannot hold (1e400 reads as infinity here) makes the text unreadable
// there, so it is refused here too rather than failing later when a request body is written.
bool holdsOnlyFiniteNumbers(const Json& root) {
    std::vector<const Json*> pending{&root};
    while (!pending.empty()) {
        const Json* value = pending.back();
        pending.pop_back();
        // Only float values can be non-finite, so integers need no check.
        if (value->is_number_float() && !std::isfinite(value->get<double>())) return false;
        if (value->is_structured()) {
            for (const auto& child : *value) pending.push_back(&child);
        }
    }
    return true;
}

Json parseObject(std::string_view text) {
    Json root = parseJsonText(text);
    // A discarded value marks text that did not parse; a parsed array or scalar is refused as not
    // an object.
    if (root.is_discarded() || !root.is_object() || !holdsOnlyFiniteNumbers(root)) {
        refuse(settingsRefusal);
    }
    return root;
}

std::string stringMember(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr || !value->is_string()) refuse(settingsRefusal);
    return value->get<std::string>();
}

std::vector<std::string> readCommentary(const Json& root) {
    const Json* checks = member(root, "checks");
    if (checks == nullptr || !checks->is_object()) refuse(settingsRefusal);
    const Json* words = member(*checks, "commentary");
    if (words == nullptr || !words->is_array()) refuse(settingsRefusal);
    std::vector<std::string> commentary;
    for (const auto& word : *words) {
        if (!word.is_string()) refuse(settingsRefusal);
        // Lower-cased once here, including letters beyond ASCII, so later comparisons use this
        // form.
        commentary.push_back(notesText::lowercased(word.get<std::string>()));
    }
    return commentary;
}

NotesSettings::Words readWords(const Json& values) {
    NotesSettings::Words words;
    const Json* table = member(values, "words");
    // words is optional: absent gives an empty table, but present and not an object is refused.
    if (table == nullptr) return words;
    if (!table->is_object()) refuse(settingsRefusal);
    for (const auto& [language, entries] : table->items()) {
        if (!entries.is_object()) refuse(settingsRefusal);
        // operator[] creates the language entry, so a language given an empty object still
        // appears, with no words.
        auto& languageWords = words[language];
        for (const auto& [key, text] : entries.items()) {
            if (!text.is_string()) refuse(settingsRefusal);
            languageWords[key] = text.get<std::string>();
        }
    }
    return words;
}

std::int64_t longNumber(const Json& plan, const char* key) {
    const Json* value = member(plan, key);
    // wholeNumber decides what counts as whole; the tests accept 40.0 and refuse 2.5 and true.
    const auto number = value == nullptr ? std::nullopt : OutlineRun::wholeNumber(*value);
    if (!number) refuse(longRecordingRefusal);
    return *number;
}

std::string longText(const Json& plan, const char* key) {
    const Json* value = member(plan, key);
    if (value == nullptr || !value->is_string()) refuse(longRecordingRefusal);
    return value->get<std::string>();
}

std::optional<NotesLongRecording> readLongRecording(const Json& root) {
    const Json* plan = member(root, "longRecording");
    // Absent means no long-recording plan; present but null or any other non-object is refused.
    if (plan == nullptr) return std::nullopt;
    if (!plan->is_object()) refuse(longRecordingRefusal);
    // A missing or mistyped member is refused by the readers and an out-of-range value by the
    // constructor, both with the same sentence.
    return NotesLongRecording(longNumber(*plan, "thresholdTokens"),
                              longNumber(*plan, "chunkTokens"), longNumber(*plan, "overlapTokens"),
                              longNumber(*plan, "maxTokens"), longText(*plan, "stage1"),
                              longText(*plan, "stage2Block"));
}

}  // namespace

NotesLongRecording::NotesLongRecording(std::int64_t thresholdTokens, std::int64_t chunkTokens,
                                       std::int64_t overlapTokens, std::int64_t maxTokens,
                                       std::string stage1, std::string stage2Block)
    : thresholdTokens_(thresholdTokens),
      chunkTokens_(chunkTokens),
      overlapTokens_(overlapTokens),
      maxTokens_(maxTokens),
      stage1_(std::move(stage1)),
      stage2Block_(std::move(stage2Block)) {
    // chunkTokens needs no check of its own: 0 <= overlapTokens < chunkTokens forces it to at
    // least 1. Chunk 2 with overlap 1 passes; chunk 1 with overlap 1 fails.
    const bool inBounds =
        thresholdTokens >= 1 && overlapTokens >= 0 && overlapTokens < chunkTokens && maxTokens >= 1;
    if (!inBounds) refuse(longRecordingRefusal);
}

NotesSettings::NotesSettings(std::string_view text) {
    const Json root = parseObject(text);
    // Parts are read in this order, so a text with bad checks and a bad plan gets the settings
    // sentence, not the long-recording one.
    commentary_ = readCommentary(root);
    const Json* values = member(root, "values");
    if (values == nullptr || !values->is_object()) refuse(settingsRefusal);
    unknownLanguage_ = stringMember(*values, "unknownLanguage");
    unknownSpeakers_ = stringMember(*values, "unknownSpeakers");
    words_ = readWords(*values);
    longRecording_ = readLongRecording(root);

    const Json* retry = member(root, "retry");
    // An absent or non-object retry becomes an empty object rather than a refusal, so later
    // attempts reuse the first attempt's parameters.
    retry_ = std::make_shared<const Json>(retry != nullptr && retry->is_object() ? *retry
                                                                                 : Json::object());
    const Json* cache = member(root, "cacheTranscript");
    // Only a JSON true enables caching; "yes" or any other value reads as false.
    cacheTranscript_ = cache != nullptr && cache->is_boolean() && cache->get<bool>();

    Json request = root;
    // Erasing an absent key does nothing, so optional rule keys may be missing.
    for (const char* key : rulesKeys) request.erase(key);
    request_ = std::make_shared<const Json>(std::move(request));
}

Json NotesSettings::request(int attempt) const {
    Json parameters = *request_;
    // Every attempt number but 1, including 0 or negatives, gets the overrides: temperature 0.2
    // under a retry temperature of 0.7 becomes 0.7, while max_tokens 9, absent from retry, stays.
    if (attempt == 1) return parameters;
    for (const auto& [key, value] : retry_->items()) parameters[key] = value;
    return parameters;
}

}  // namespace kavri
