/*
 * Validates and holds one notes run, read either from a JSON object or from separate fields, and
 * binds its prompt set with a SHA-256 digest. The JSON path first checks the exact key set, then
 * reads every field with its type check, then hands the values to the field constructor. That
 * constructor checks the format, name and prompt in turn, then the remaining bounds together, and
 * finally computes the digest over promptSetBytes and compares it with any given one. Each failure
 * throws KavriRulesError::refused with one of the fixed sentences below. json() writes the same
 * ten keys back, so a written run reads back equal.
 */
#include "rules/notes/OutlineRun.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "platform/crypto/Sha256.hpp"
#include "platform/json/JsonNumbers.hpp"
#include "platform/text/LowerHex.hpp"
#include "platform/text/UnicodeCounts.hpp"
#include "platform/text/Utf8.hpp"
#include "rules/KavriRulesError.hpp"
#include "rules/notes/NotesSettings.hpp"
#include "rules/notes/NotesText.hpp"

namespace kavri {

namespace {

// Tests compare these sentences word for word, so editing one changes what callers see.
constexpr const char* keySetRefusal =
    "the run is not exactly formatId, name, prompt, model, system, transcriptBlock, "
    "requiredHeadings, maxTokens, settings and promptSha256";
constexpr const char* typeRefusal = "a field of the run is not its type";
constexpr const char* formatRefusal =
    "the run's format identifier is neither a standard one nor 32 lowercase hex";
constexpr const char* nameRefusal =
    "the run's name is empty, longer than 80 characters or holds a control character";
constexpr const char* promptRefusal =
    "the run's prompt is empty, longer than 4,000 characters or holds a control character";
constexpr const char* boundsRefusal = "the run's model prompts are not within their bounds";
constexpr const char* digestRefusal = "the run's promptSha256 is not the SHA-256 of its prompts";

// Every refusal goes through here, so each check site stays one line and never falls through to
// the next check.
[[noreturn]] void refuse(const char* sentence) {
    throw KavriRulesError::refused(sentence);
}

// Only C0 controls and DEL count, so U+0085 and other C1 scalars pass. Tab and line feed count as
// controls here; isText exempts them separately.
bool isControl(char32_t scalar) {
    return scalar < 32 || scalar == 127;
}

bool isLowerLetter(char c) {
    return c >= 'a' && c <= 'z';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The first piece may hold only letters and digits after its leading lower-case letter, while
// later pieces may also hold '_' and '-'. So "abc.d_e-f" passes, "a_b.c" fails at its first piece,
// and the empty piece that "a..b" yields fails at once.
bool isFormatPiece(std::string_view piece, bool first) {
    if (piece.empty() || !isLowerLetter(piece.front())) return false;
    return std::all_of(piece.begin() + 1, piece.end(), [first](char c) {
        return isLowerLetter(c) || isDigit(c) || (!first && (c == '_' || c == '-'));
    });
}

// A required heading uses the name bound of 80 scalars and allows no control at all, so a tab or
// line feed inside it refuses. Validity is checked before decoding, so decodeNext only walks
// well-formed UTF-8.
bool isHeading(const std::string& heading) {
    if (notesText::isBlank(heading) || !utf8::isValid(heading)) return false;
    if (unicode::scalarCount(heading) > OutlineRun::maximumNameScalars) return false;
    std::size_t index = 0;
    while (index < heading.size()) {
        if (isControl(*utf8::decodeNext(heading, index))) return false;
    }
    return true;
}

// An empty list is allowed; only the count and each entry are bounded.
bool areHeadings(const std::vector<std::string>& headings) {
    return headings.size() <= OutlineRun::maximumHeadings &&
           std::all_of(headings.begin(), headings.end(), isHeading);
}

// The size bound counts UTF-16 code units, not bytes, and runs before parsing, so oversized text
// is never parsed. Only a KavriRulesError from NotesSettings becomes false; any other exception
// leaves the constructor.
bool isSettings(const std::string& settings) {
    if (unicode::utf16Count(settings) > OutlineRun::maximumSettingsCharacters) return false;
    try {
        NotesSettings parsed(settings);
        return true;
    } catch (const KavriRulesError&) {
        return false;
    }
}

// json.at would throw for a missing key, but read runs checkKeys first, so every key looked up
// here exists.
const Json& field(const Json& json, const char* key) {
    return json.at(key);
}

std::string textField(const Json& json, const char* key) {
    const Json& value = field(json, key);
    if (!value.is_string()) refuse(typeRefusal);
    return value.get<std::string>();
}

// One non-string entry refuses the whole list as a type error, and so does a single string given
// in place of a list.
std::vector<std::string> headingsField(const Json& json) {
    const Json& value = field(json, "requiredHeadings");
    if (!value.is_array()) refuse(typeRefusal);
    std::vector<std::string> headings;
    for (const auto& heading : value) {
        if (!heading.is_string()) refuse(typeRefusal);
        headings.push_back(heading.get<std::string>());
    }
    return headings;
}

// Fractions, booleans, text and out-of-range numbers all come back empty from wholeNumber, so they
// refuse as a type error rather than as a bound.
std::int64_t numberField(const Json& json, const char* key) {
    const auto number = OutlineRun::wholeNumber(field(json, key));
    if (!number) refuse(typeRefusal);
    return *number;
}

// Because object keys are unique, equal size plus the presence of every table key means exactly
// those keys. A non-object, an extra key, a missing key or a key spelt in another case all refuse.
void checkKeys(const Json& json) {
    const auto& keys = OutlineRun::keys();
    const bool exact = json.is_object() && json.size() == keys.size() &&
                       std::all_of(keys.begin(), keys.end(),
                                   [&](const std::string& key) { return json.contains(key); });
    if (!exact) refuse(keySetRefusal);
}

}  // namespace

OutlineRun::OutlineRun(std::string formatID, std::string name, std::string prompt,
                       std::string model, std::string system, std::string transcriptBlock,
                       std::vector<std::string> requiredHeadings, std::int64_t maxTokens,
                       std::string settings, std::optional<std::string> promptSHA256)
    : formatID_(std::move(formatID)),
      name_(std::move(name)),
      prompt_(std::move(prompt)),
      model_(std::move(model)),
      system_(std::move(system)),
      transcriptBlock_(std::move(transcriptBlock)),
      requiredHeadings_(std::move(requiredHeadings)),
      maxTokens_(maxTokens),
      settings_(std::move(settings)) {
    // Format, name and prompt each have their own sentence and are checked in this order, so a run
    // with both a bad format and a bad name reports the format.
    if (!isFormatID(formatID_)) refuse(formatRefusal);
    if (!isText(name_, maximumNameScalars, false)) refuse(nameRefusal);
    if (!isText(prompt_, maximumPromptScalars, true)) refuse(promptRefusal);
    // All remaining fields share one sentence, so the order inside this conjunction only affects
    // cost: the settings parse runs last and only when the cheaper checks pass.
    const bool inBounds =
        isText(model_, maximumModelScalars, false) && isText(system_, maximumSystemScalars, true) &&
        isText(transcriptBlock_, maximumBlockScalars, true) && areHeadings(requiredHeadings_) &&
        maxTokens_ >= 1 && maxTokens_ <= maximumAnswerTokens && isSettings(settings_);
    if (!inBounds) refuse(boundsRefusal);
    // The digest is always computed from the stored fields, so promptSHA256_ is set even when no
    // digest was given.
    promptSHA256_ = sha256(promptSetBytes(prompt_, model_, system_, transcriptBlock_,
                                          requiredHeadings_, maxTokens_, settings_));
    // The comparison is exact, so a given digest written in upper case refuses even though it
    // names the same value.
    if (promptSHA256 && *promptSHA256 != promptSHA256_) refuse(digestRefusal);
}

// Delegating to read means all JSON checks run before this object exists; the run read from JSON
// becomes this object.
OutlineRun::OutlineRun(const Json& json) : OutlineRun(read(json)) {}

OutlineRun OutlineRun::read(const Json& json) {
    checkKeys(json);
    // Every field is read before any is checked, so a wrong type always wins over a bound.
    auto formatID = textField(json, "formatId");
    auto name = textField(json, "name");
    auto prompt = textField(json, "prompt");
    auto model = textField(json, "model");
    auto system = textField(json, "system");
    auto transcriptBlock = textField(json, "transcriptBlock");
    auto headings = headingsField(json);
    const auto maxTokens = numberField(json, "maxTokens");
    auto settings = textField(json, "settings");
    // Passed on as a present optional, so a run from JSON must always carry the digest of its own
    // prompts, unlike the field constructor where it is optional.
    auto digest = textField(json, "promptSha256");
    return OutlineRun(std::move(formatID), std::move(name), std::move(prompt), std::move(model),
                      std::move(system), std::move(transcriptBlock), std::move(headings), maxTokens,
                      std::move(settings), std::move(digest));
}

// Writes maxTokens as an integer and the stored digest, so feeding the result back to the JSON
// constructor passes the key, type and digest checks and yields an equal run.
Json OutlineRun::json() const {
    Json object = Json::object();
    object["formatId"] = formatID_;
    object["name"] = name_;
    object["prompt"] = prompt_;
    object["model"] = model_;
    object["system"] = system_;
    object["transcriptBlock"] = transcriptBlock_;
    object["requiredHeadings"] = requiredHeadings_;
    object["maxTokens"] = maxTokens_;
    object["settings"] = settings_;
    object["promptSha256"] = promptSHA256_;
    return object;
}

// A function-local static builds the table once on first use; checkKeys compares every JSON object
// against it.
const std::vector<std::string>& OutlineRun::keys() {
    static const std::vector<std::string> names{
        "formatId",         "name",      "prompt",   "model",       "system", "transcriptBlock",
        "requiredHeadings", "maxTokens", "settings", "promptSha256"};
    return names;
}

// A 32-digit lower-case hex string is accepted first. Anything else must split on dots into at
// least two pieces that each pass isFormatPiece, so "meeting" fails with one piece and "a.B" fails
// on its capital.
bool OutlineRun::isFormatID(std::string_view text) {
    if (text.size() == 32 && std::all_of(text.begin(), text.end(), isLowerHexDigit)) return true;
    const auto pieces = notesText::split(text, ".");
    if (pieces.size() < 2) return false;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (!isFormatPiece(pieces[i], i == 0)) return false;
    }
    return true;
}

// Blank and ill-formed input fail before decoding. Counting stops as soon as the count passes
// maximum, so with maximum 80, 80 scalars pass and the 81st fails without decoding the rest.
// Carriage return is never exempt.
bool OutlineRun::isText(std::string_view text, std::size_t maximum, bool lineBreaks) {
    if (!utf8::isValid(text) || notesText::isBlank(text)) return false;
    std::size_t index = 0, scalars = 0;
    while (index < text.size()) {
        const char32_t scalar = *utf8::decodeNext(text, index);
        const bool allowedBreak = lineBreaks && (scalar == '\t' || scalar == '\n');
        if (isControl(scalar) && !allowedBreak) return false;
        if (++scalars > maximum) return false;
    }
    return true;
}

std::optional<std::int64_t> OutlineRun::wholeNumber(const Json& value) {
    return wholeInt64(value);
}

std::string OutlineRun::promptSetBytes(std::string_view prompt, std::string_view model,
                                       std::string_view system, std::string_view transcriptBlock,
                                       const std::vector<std::string>& requiredHeadings,
                                       std::int64_t maxTokens, std::string_view settings) {
    // Empty pieces still leave their separators: p, m, s, b, no headings, 7 and "{}" give p RS m
    // RS s RS b RS RS 7 RS {}, where RS is the record separator.
    const std::string unitSeparator = "\x1F";
    const std::string recordSeparator = "\x1E";
    const std::vector<std::string_view> texts{
        prompt,
        model,
        system,
        transcriptBlock,
    };
    std::string bytes = notesText::join(texts, recordSeparator);
    bytes += recordSeparator + notesText::join(requiredHeadings, unitSeparator);
    bytes += recordSeparator + std::to_string(maxTokens);
    bytes += recordSeparator;
    bytes += settings;
    return bytes;
}

// Hashing promptSetBytes through this gives the same hex form that the constructor stores and
// compares.
std::string OutlineRun::sha256(std::string_view bytes) {
    return Sha256::hexDigest(bytes);
}

}  // namespace kavri
