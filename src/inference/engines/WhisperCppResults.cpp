/*
 * Turns the bytes whisper-cli writes for one speech piece into a JSON object, then reads from it
 * three things: whether the piece holds text and in which language, the words its tokens make, and
 * those words as timed lines. readResultBytes first rewrites the bytes so they parse: ill-formed
 * UTF-8 becomes private carrier characters, and raw control bytes inside strings are escaped.
 * tokenBytes later turns the carriers back into their bytes, and alignedWordsOf rejoins characters
 * that were split across tokens. alignedLines passes the words through timedWords and
 * TranscriptLines::lines, then widens, clips and merges the lines inside the piece, falling back
 * to one line spanning the piece.
 */
#include "inference/engines/WhisperCppResults.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/models/ModelCatalog.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "platform/json/JsonReader.hpp"
#include "platform/system/WholeFile.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"

namespace kavri {

namespace {

// The private characters that carry the bytes of an ill-formed UTF-8 sequence.
constexpr char32_t byteCarrierBase = 0x10FF00;
// Deep enough for every whisper-cli result (five levels) with room to spare.
constexpr std::size_t resultDepth = 32;
// A character split across tokens is rejoined from at most this many tokens.
constexpr std::size_t tokensPerCharacter = 4;
// A line starts up to this long before its first spoken word, but never before the piece start or
// the previous kept line's end.
constexpr std::int64_t leadMilliseconds = 200;
// A line ends up to this long after its last spoken word, within the piece. pieceTime keeps this
// much headroom below the int64 limit, so that adding the piece start and the tail to a word time
// cannot overflow.
constexpr std::int64_t tailMilliseconds = 300;

// Every refusal of a malformed result in this file goes through here, as PrivateBetaOperationError
// invalidValue.
[[noreturn]] void refuseValue() {
    throw PrivateBetaOperationError::invalidValue();
}

// Byte 0xC3 becomes U+10FFC3, a four-byte UTF-8 character the JSON parser accepts inside a string;
// tokenBytes maps it back to 0xC3.
void appendCarrier(std::string& out, unsigned char byte) {
    utf8::append(out, byteCarrierBase + byte);
}

void appendEscapedControl(std::string& out, unsigned char byte) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\u00";
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
}

// Printable ASCII other than the quote and the backslash: the only bytes that neither toggle the
// string state nor start an escape, so runs of them are copied without tracking.
bool isPlainByte(unsigned char byte) {
    return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
}

// The bytes as parseable JSON text: ill-formed UTF-8 carried in private characters, raw control
// bytes inside strings escaped (whisper-cli escapes only the quote and the backslash).
std::string repairedResult(std::string_view bytes) {
    std::string out;
    // The reserve is only a sizing hint; a carrier takes four bytes and an escape takes six for
    // each byte they replace.
    out.reserve(bytes.size() + bytes.size() / 8);
    // inString and escaped track the JSON string context. Control bytes are escaped only inside
    // strings, and a quote after a backslash does not end the string.
    bool inString = false;
    bool escaped = false;
    std::size_t index = 0;
    while (index < bytes.size()) {
        // Runs of plain characters are copied whole: they change neither the string state nor
        // need any repair.
        const std::size_t runStart = index;
        while (index < bytes.size() && isPlainByte(static_cast<unsigned char>(bytes[index]))) {
            ++index;
        }
        if (index > runStart) {
            out.append(bytes.substr(runStart, index - runStart));
            // A plain byte right after a backslash is the escaped character, so the escape is over
            // once the run is copied.
            escaped = false;
            continue;
        }
        const auto byte = static_cast<unsigned char>(bytes[index]);
        if (byte < 0x80) {
            // NUL is left as it is, and so are control bytes outside strings, so the parser
            // refuses them as invalidJSON.
            if (inString && byte >= 0x01 && byte < 0x20) {
                appendEscapedControl(out, byte);
                escaped = false;
            } else {
                out += static_cast<char>(byte);
                // The byte after a backslash is used up by the escape: an escaped quote does not
                // close the string, and an escaped backslash does not start a new escape.
                if (escaped) {
                    escaped = false;
                } else if (byte == '\\') {
                    // A backslash outside a string is not an escape; it is left for the parser to
                    // refuse.
                    escaped = inString;
                } else if (byte == '"') {
                    inString = !inString;
                }
            }
            ++index;
            continue;
        }
        // A non-ASCII byte cannot follow a backslash in valid JSON, so any open escape is over.
        escaped = false;
        const std::size_t start = index;
        // A well-formed sequence is copied as it is. Otherwise only its first byte is carried, and
        // each later byte is tried again on its own, e.g. E2 82 41 gives U+10FFE2, then U+10FF82,
        // then A.
        if (utf8::decodeNext(bytes, index)) {
            out.append(bytes.substr(start, index - start));
        } else {
            appendCarrier(out, byte);
            ++index;
        }
    }
    return out;
}

// Null when the key is absent; callers then refuse the result or treat the value as missing.
const Json* member(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// The "transcription" array, every entry an object; invalidValue otherwise.
const Json& segmentsOf(const Json& result) {
    const Json* segments = member(result, "transcription");
    if (segments == nullptr || !segments->is_array()) refuseValue();
    // Every entry is checked, even where a caller stops reading early, so a non-object after the
    // first text still refuses the result.
    for (const auto& segment : *segments) {
        if (!segment.is_object()) refuseValue();
    }
    return *segments;
}

// Matches markers such as "[_BEG_]" and "<|en|>", which carry no transcript text.
bool isSpecialToken(std::string_view text) {
    return text.starts_with("[_") || text.starts_with("<|");
}

// A DTW time read as whole centiseconds: a finite number, not negative, inside int64.
std::optional<std::int64_t> centisecondsOf(const Json* time) {
    // A string such as "7", or a null, counts as no time rather than refusing the result.
    if (time == nullptr || !time->is_number()) return std::nullopt;
    // nlohmann keeps signed and unsigned integers apart; a negative signed value gives no time.
    if (time->is_number_integer() && !time->is_number_unsigned()) {
        const auto value = time->get<std::int64_t>();
        return value < 0 ? std::nullopt : std::optional(value);
    }
    if (time->is_number_unsigned()) {
        // Only unsigned values above the int64 maximum, e.g. 18446744073709551615, are refused
        // here.
        const auto value = time->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(value);
    }
    const double value = time->get<double>();
    // 2^63 is the first double past the int64 range.
    if (!std::isfinite(value) || value < 0 || value >= 9223372036854775808.0) return std::nullopt;
    // The cast truncates toward zero, so 12.7 gives 12.
    return static_cast<std::int64_t>(value);
}

// The line text is the words' texts back to back, with leading and trailing space trimmed.
std::string joinedTexts(const std::vector<TranscriptLines::Word>& words) {
    std::string text;
    for (const auto& word : words) text += word.text;
    return std::string(unicode::trimmedSpace(text));
}

// A word counts as spoken when it holds a letter, a mark or a number; punctuation such as "," or
// "..." does not.
bool spoken(std::string_view text) {
    return unicode::containsLetterMarkOrNumber(text);
}

// A time relative to the piece, moved onto the recording's time line with room for the line
// margins; none when that leaves int64.
std::optional<std::int64_t> pieceTime(std::int64_t centiseconds, std::int64_t pieceStart) {
    // Refuses any time whose milliseconds, plus a non-negative piece start, plus the tail, would
    // pass int64. For example, with start 0 the limit is (max - 300) / 10 = 922337203685477550
    // centiseconds, so max / 10 = 922337203685477580 is refused.
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    const std::int64_t room = largest - tailMilliseconds - std::max<std::int64_t>(pieceStart, 0);
    if (centiseconds > room / 10) return std::nullopt;
    return centiseconds * 10;
}

// Timed words relative to the piece; none when a spoken word lacks a usable time or the
// spoken times run backwards.
std::optional<std::vector<TranscriptLines::Word>> timedWords(
    const std::vector<WhisperCppResults::AlignedWord>& words, std::int64_t pieceStart) {
    // This first pass only validates. Every spoken word needs a time that fits and is not before
    // the previous spoken word's time; unspoken words may lack a time.
    std::optional<std::int64_t> lastSpoken;
    for (const auto& word : words) {
        if (!spoken(word.text)) continue;
        if (!word.centiseconds) return std::nullopt;
        const auto time = pieceTime(*word.centiseconds, pieceStart);
        if (!time || (lastSpoken && *time < *lastSpoken)) return std::nullopt;
        lastSpoken = time;
    }
    // Unspoken words before the first spoken word take that word's time; 0 is kept only when no
    // word is spoken.
    std::int64_t spokenTime = 0;
    for (const auto& word : words) {
        if (spoken(word.text)) {
            // The dereferences here and below hold because the first pass checked every spoken
            // word's time.
            spokenTime = *pieceTime(*word.centiseconds, pieceStart);
            break;
        }
    }
    std::vector<TranscriptLines::Word> timed;
    for (const auto& word : words) {
        const bool isSpoken = spoken(word.text);
        const std::int64_t time =
            isSpoken ? *pieceTime(*word.centiseconds, pieceStart) : spokenTime;
        // A token that does not start with a space continues the previous word: " Hel" at 100 and
        // "lo" at 200 make " Hello" from 100 to 200 ms.
        if (!timed.empty() && !word.text.starts_with(' ')) {
            timed.back().text += word.text;
            timed.back().end = std::max(timed.back().end, time);
        } else {
            timed.push_back({word.text, time, time});
        }
        // Later unspoken words take this time. For example, "," after " Yes" at 1000 is glued on
        // as " Yes," and leaves its end at 1000.
        if (isSpoken) spokenTime = time;
    }
    return timed;
}

// Moves the word times from piece-relative onto the recording's time line.
std::vector<TranscriptLines::Word> shifted(std::vector<TranscriptLines::Word> words,
                                           std::int64_t by) {
    for (auto& word : words) {
        word.start += by;
        word.end += by;
    }
    return words;
}

}  // namespace

// The code passed on is the Case's numeric value, and the message is message(kind).
WhisperOutputUnreadable::WhisperOutputUnreadable(Case kind)
    : KavriError("WhisperOutputUnreadable", "KavriInference.WhisperOutputUnreadable",
                 static_cast<int>(kind), std::string(message(kind))),
      kind_(kind) {}

// The text used as the error description; "" only for a value outside the three cases.
std::string_view WhisperOutputUnreadable::message(Case kind) noexcept {
    switch (kind) {
        case Case::incompleteCharacter:
            return "whisper.cpp output contains an incomplete UTF-8 character";
        case Case::invalidSize:
            return "whisper.cpp output is empty or exceeds the result size limit";
        case Case::invalidJSON:
            return "whisper.cpp output is not a JSON object";
    }
    return "";
}

Json WhisperCppResults::readResult(const std::filesystem::path& file) {
    // An absent result from readSized is reported as invalidSize. readResultBytes repeats the
    // empty and size checks on what was read.
    const auto bytes = WholeFile::readSized(file, largestResult);
    if (!bytes) throw WhisperOutputUnreadable(WhisperOutputUnreadable::Case::invalidSize);
    return readResultBytes(*bytes);
}

Json WhisperCppResults::readResultBytes(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > largestResult) {
        throw WhisperOutputUnreadable(WhisperOutputUnreadable::Case::invalidSize);
    }
    // The parser sees the repaired text, with resultDepth as its depth limit. An array, a string
    // or any other non-object top level is also refused as invalidJSON.
    auto parsed = JsonReader::plain(repairedResult(bytes), resultDepth);
    if (!parsed || !parsed->is_object()) {
        throw WhisperOutputUnreadable(WhisperOutputUnreadable::Case::invalidJSON);
    }
    return std::move(*parsed);
}

std::pair<bool, std::string> WhisperCppResults::parseResult(const std::filesystem::path& file,
                                                            std::string_view requestedLanguage) {
    return parseResultObject(readResult(file), requestedLanguage);
}

std::pair<bool, std::string> WhisperCppResults::parseResultObject(
    const Json& result, std::string_view requestedLanguage) {
    // The language sits at result.language. A missing or non-object header is refused the same way
    // as a missing language.
    const Json* header = member(result, "result");
    const Json* language =
        header != nullptr && header->is_object() ? member(*header, "language") : nullptr;
    if (language == nullptr || !language->is_string()) refuseValue();
    const Json& segments = segmentsOf(result);
    // The count is checked before any segment is read, so at most mostSegments texts are scanned.
    if (segments.size() > mostSegments) refuseValue();
    bool hasText = false;
    // Only the segments up to the first one with non-blank text must carry a string text; later
    // ones are not looked at, e.g. [{"text":"x"},{"tokens":[]}] is accepted.
    for (const auto& segment : segments) {
        const Json* text = segment.empty() ? nullptr : member(segment, "text");
        if (text == nullptr || !text->is_string()) refuseValue();
        if (!unicode::trimmedSpace(text->get_ref<const std::string&>()).empty()) {
            hasText = true;
            break;
        }
    }
    std::string reported = language->get<std::string>();
    // With no text, the reported language is returned unchecked, whatever was requested.
    if (!hasText) return {false, std::move(reported)};
    // With "auto", any language in the catalog's recording languages is accepted.
    if (requestedLanguage == "auto") {
        if (!ModelCatalog::recordingLanguages().contains(reported)) {
            throw CompanionBackendError::languageNotTranscribed();
        }
        return {true, std::move(reported)};
    }
    // With a language code, the report must equal it exactly, so "en" for a "da" request is
    // refused.
    if (reported != requestedLanguage) refuseValue();
    return {true, std::move(reported)};
}

std::vector<WhisperCppResults::AlignedWord> WhisperCppResults::alignedWords(
    const std::filesystem::path& file) {
    return alignedWordsOf(readResult(file));
}

std::vector<WhisperCppResults::AlignedWord> WhisperCppResults::alignedWordsOf(const Json& result) {
    struct Token {
        std::string bytes;
        std::optional<std::int64_t> centiseconds;
    };
    std::vector<Token> tokens;
    // The tokens of all segments go into one list, so a character split across a segment boundary
    // is still rejoined. Each segment needs a tokens array, and each token must be a non-empty
    // object with a string text.
    for (const auto& segment : segmentsOf(result)) {
        const Json* list = segment.empty() ? nullptr : member(segment, "tokens");
        if (list == nullptr || !list->is_array()) refuseValue();
        for (const auto& token : *list) {
            if (!token.is_object() || token.empty()) refuseValue();
            const Json* text = member(token, "text");
            if (text == nullptr || !text->is_string()) refuseValue();
            const auto& value = text->get_ref<const std::string&>();
            // Special tokens are dropped before rejoining, so they never take part in a character.
            if (isSpecialToken(value)) continue;
            // tokenBytes turns carrier characters back into raw bytes, which may be half a UTF-8
            // character until they are joined with the next tokens.
            tokens.push_back({tokenBytes(value), centisecondsOf(member(token, "t_dtw"))});
        }
    }
    std::vector<AlignedWord> words;
    std::size_t index = 0;
    while (index < tokens.size()) {
        std::string bytes = tokens[index].bytes;
        std::size_t next = index + 1;
        // Appends the following tokens until the bytes are valid UTF-8, taking at most
        // tokensPerCharacter tokens in all. For example, " caf" is valid alone, and then 0xC3
        // joins 0xA9 to make é.
        while (!utf8::isValid(bytes) && next < tokens.size() && next - index < tokensPerCharacter) {
            bytes += tokens[next++].bytes;
        }
        // Still invalid after four tokens, or at the end of the list, e.g. a lone 0xF0 followed by
        // "a", "b" and "c".
        if (!utf8::isValid(bytes)) {
            throw WhisperOutputUnreadable(WhisperOutputUnreadable::Case::incompleteCharacter);
        }
        // A rejoined word keeps the first token's time; the times of the tokens joined to it are
        // dropped.
        words.push_back({std::move(bytes), tokens[index].centiseconds});
        index = next;
    }
    return words;
}

std::vector<WhisperCppResults::AlignedLine> WhisperCppResults::alignedLines(
    const std::vector<AlignedWord>& words, PieceRange piece) {
    // An all-blank text gives no lines at all, not even the fallback.
    std::string whole;
    for (const auto& word : words) whole += word.text;
    whole = std::string(unicode::trimmedSpace(whole));
    if (whole.empty()) return {};
    // The fallback spans the whole piece with the whole text and no words.
    const std::vector<AlignedLine> fallback{{piece.start, piece.end, whole, {}}};

    const auto timed = timedWords(words, piece.start);
    if (!timed) return fallback;

    std::vector<AlignedLine> kept;
    // Lines without text, or without a word the Word type counts as spoken, are skipped, so a
    // result of only unspoken words ends in the fallback.
    for (const auto& line : TranscriptLines::lines(*timed)) {
        std::string text = joinedTexts(line);
        const auto firstSpoken =
            std::find_if(line.begin(), line.end(), [](const auto& w) { return w.isSpoken(); });
        if (text.empty() || firstSpoken == line.end()) continue;
        const auto lastSpoken =
            std::find_if(line.rbegin(), line.rend(), [](const auto& w) { return w.isSpoken(); });
        // For example, " Hi" at 900 ms in [0, 1000) gets start max(0, 0, 900 - 200) = 700 and end
        // min(1000, 900 + 300) = 1000.
        const std::int64_t previousEnd = kept.empty() ? piece.start : kept.back().end;
        const std::int64_t start = std::max(
            {piece.start, previousEnd, piece.start + firstSpoken->start - leadMilliseconds});
        const std::int64_t end =
            std::min(piece.end, piece.start + lastSpoken->end + tailMilliseconds);
        auto lineWords = shifted(line, piece.start);
        // A line with no room left joins the previous kept line, e.g. a second line at 1000 ms
        // after a line ending at 1300 gets start 1300 and end 1300. With no kept line it is
        // dropped, as " One." at 5000 ms in [0, 4000) is (start 4800, end 4000).
        if (start < end) {
            kept.push_back({start, end, std::move(text), std::move(lineWords)});
        } else if (!kept.empty()) {
            auto& previous = kept.back();
            previous.text += " " + text;
            previous.words.insert(previous.words.end(), lineWords.begin(), lineWords.end());
        }
    }
    // When every line was skipped or dropped, the fallback is returned instead.
    return kept.empty() ? fallback : kept;
}

std::string WhisperCppResults::tokenBytes(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    std::size_t index = 0;
    while (index < text.size()) {
        const std::size_t start = index;
        // Bytes that do not decode are copied one at a time. Carriers from U+10FF00 up give their
        // low byte, e.g. U+10FFC3 gives 0xC3 and U+10FF00 gives NUL.
        const auto scalar = utf8::decodeNext(text, index);
        if (!scalar) {
            bytes += text[index++];
        } else if (*scalar >= byteCarrierBase) {
            bytes += static_cast<char>(*scalar - byteCarrierBase);
        } else {
            bytes.append(text.substr(start, index - start));
        }
    }
    return bytes;
}

}  // namespace kavri
