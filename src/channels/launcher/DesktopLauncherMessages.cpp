/*
 * Reads and writes the launcher's protocol lines through tables of shapes, one row per request,
 * answer and event case. Parsing splits the line into words and tries a table's rows in order with
 * read. A row whose keywords or word count differ is skipped, but a row that matches and whose
 * argument or process id does not read ends the parse with none. Writing finds the row of a
 * value's case and fills its shape with write, the inverse of read. Each table must list every
 * case of its type, or writing throws std::logic_error.
 */
#include "channels/launcher/DesktopLauncherMessages.hpp"

#include <stdexcept>
#include <utility>

#include "channels/launcher/DesktopLauncherWord.hpp"

namespace kavri {

namespace {

// A line's shape, word by word: a keyword stands for itself, "$" is an argument word, "#" a
// process id, and a final "*" any number of further argument words.
constexpr std::string_view argumentToken = "$";
constexpr std::string_view pidToken = "#";
constexpr std::string_view restToken = "*";

// What a shape read from a line: its argument texts in order and its process id.
struct Filled {
    // Holds the decoded "$" words and every word past a final "*", in line order.
    std::vector<std::string> texts;
    // Stays 0 when the shape has no "#".
    std::uint32_t pid = 0;
};

// noMatch lets the next row try; invalid ends the search, so no later row reads a line whose
// matching row rejected an argument.
enum class Reading { noMatch, invalid, read };

// Reads only ASCII digits, leading zeros allowed, so "007" is 7. Answers none for an empty word,
// for any other byte, or for a value above 4,294,967,295.
std::optional<std::uint32_t> processID(std::string_view word) {
    if (word.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // This is checked after each digit, so before the next multiply the value is at most
        // 4,294,967,295 and value * 10 + 9 cannot overflow 64 bits; "4294967296" fails at its last
        // digit.
        if (value > 0xFFFF'FFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Whether words have the shape's keywords and count; then whether its arguments read.
Reading read(std::string_view shape, const std::vector<std::string_view>& words, Filled& filled) {
    const auto tokens = DesktopLauncherWord::split(shape);
    const bool rest = tokens.back() == restToken;
    const std::size_t fixed = rest ? tokens.size() - 1 : tokens.size();
    // With a final "*" the words must number at least the fixed tokens, otherwise exactly as many.
    // "logs lines *" has 2 fixed tokens, so "logs lines" reads with no texts and "logs" alone does
    // not match.
    if (rest ? words.size() < fixed : words.size() != fixed) return Reading::noMatch;
    // All keywords are compared before any argument is decoded, so a line of another shape gives
    // noMatch and never invalid.
    for (std::size_t i = 0; i < fixed; ++i) {
        const bool keyword = tokens[i] != argumentToken && tokens[i] != pidToken;
        if (keyword && words[i] != tokens[i]) return Reading::noMatch;
    }
    // Keywords are skipped here. "#" fills pid, and each "$" word or word past the fixed tokens is
    // decoded into texts in order.
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i < fixed && tokens[i] == pidToken) {
            const auto pid = processID(words[i]);
            if (!pid) return Reading::invalid;
            filled.pid = *pid;
        } else if (i >= fixed || tokens[i] == argumentToken) {
            auto text = DesktopLauncherWord::decode(words[i]);
            if (!text) return Reading::invalid;
            filled.texts.push_back(std::move(*text));
        }
    }
    return Reading::read;
}

// How many argument texts a shape holds; none when it ends in "*" (any number).
std::optional<std::size_t> argumentCount(std::string_view shape) {
    std::size_t count = 0;
    for (const auto token : DesktopLauncherWord::split(shape)) {
        if (token == restToken) return std::nullopt;
        if (token == argumentToken) ++count;
    }
    return count;
}

// A shape ending in "*" fits any count of texts; otherwise the count must equal its "$" tokens.
bool fits(std::string_view shape, std::size_t texts) {
    const auto count = argumentCount(shape);
    return !count || *count == texts;
}

// Walks the shape and writes keywords as they stand, each "$" as the next text encoded, "#" as the
// decimal pid, and "*" as all remaining texts. texts.at throws std::out_of_range when the texts
// run short of "$" tokens. Example: started("p", 42) with "started $ #" gives "started ", then the
// encoded "p", then " 42".
std::string write(std::string_view shape, const std::vector<std::string>& texts,
                  std::uint32_t pid) {
    std::string line;
    std::size_t next = 0;
    bool first = true;
    const auto addWord = [&](std::string_view word) {
        // A space goes only between words, so the line has no leading or trailing space.
        if (!first) line.push_back(' ');
        first = false;
        line.append(word);
    };
    for (const auto token : DesktopLauncherWord::split(shape)) {
        if (token == argumentToken) {
            addWord(DesktopLauncherWord::encode(texts.at(next++)));
        } else if (token == pidToken) {
            addWord(std::to_string(pid));
        } else if (token == restToken) {
            while (next < texts.size()) addWord(DesktopLauncherWord::encode(texts[next++]));
        } else {
            addWord(token);
        }
    }
    return line;
}

using RequestCase = DesktopLauncherRequest::Case;
using Kind = DesktopLauncherRequest::Kind;

struct RequestRow {
    RequestCase which;
    std::string_view shape;
    Kind kind;
    // on tells the two setAutostart rows apart and is false in every other row, so a parsed
    // request equals the one its factory builds.
    bool on;
};

// In parsing order: the first row whose keywords and word count match decides.
constexpr std::array<RequestRow, 13> requestRows = {{
    {RequestCase::start, "start $", Kind::start, false},
    {RequestCase::hideIcon, "icon hide", Kind::icon, false},
    {RequestCase::icon, "icon $ $ $", Kind::icon, false},
    {RequestCase::save, "save $", Kind::save, false},
    {RequestCase::pick, "pick", Kind::pick, false},
    {RequestCase::place, "place $", Kind::place, false},
    {RequestCase::autostart, "autostart", Kind::autostart, false},
    {RequestCase::setAutostart, "autostart on", Kind::autostart, true},
    {RequestCase::setAutostart, "autostart off", Kind::autostart, false},
    {RequestCase::notice, "notice $", Kind::notice, false},
    {RequestCase::browse, "browse $", Kind::browse, false},
    {RequestCase::logs, "logs", Kind::logs, false},
    {RequestCase::forgetLogs, "logs forget", Kind::logs, false},
}};

// Indexed by Kind's value, so the order must follow the Kind enum.
constexpr std::array<std::string_view, 9> kindRawValues = {
    "start", "icon", "save", "pick", "place", "autostart", "notice", "browse", "logs"};

// setAutostart has two rows, chosen by on; for any other case the first row with that case
// decides. Each Case appears in requestRows, so the throw is not reached from these tables.
const RequestRow& rowOf(RequestCase which, bool on) {
    for (const auto& row : requestRows) {
        if (row.which == which && (which != RequestCase::setAutostart || row.on == on)) return row;
    }
    throw std::logic_error("a launcher request without a line");
}

using AnswerCase = DesktopLauncherAnswer::Case;

struct AnswerRow {
    AnswerCase which;
    std::string_view shape;
    // The raw value of the request kind answered; empty for unknown (its word is the kind).
    std::string_view kind;
};

// In parsing order; "autostart failed" comes before "autostart" status.
constexpr std::array<AnswerRow, 20> answerRows = {{
    {AnswerCase::started, "started $ #", "start"},
    {AnswerCase::refused, "refused $", "start"},
    {AnswerCase::iconShown, "icon shown", "icon"},
    {AnswerCase::iconRefused, "icon refused", "icon"},
    {AnswerCase::iconHidden, "icon hidden", "icon"},
    {AnswerCase::saved, "saved $", "save"},
    {AnswerCase::cancelled, "cancelled", "save"},
    {AnswerCase::picked, "picked $ $", "pick"},
    {AnswerCase::pickCancelled, "pick cancelled", "pick"},
    {AnswerCase::placed, "placed", "place"},
    {AnswerCase::placeRefused, "place refused", "place"},
    {AnswerCase::autostartFailed, "autostart failed", "autostart"},
    {AnswerCase::autostart, "autostart $", "autostart"},
    {AnswerCase::noticeShown, "notice shown", "notice"},
    {AnswerCase::noticeRefused, "notice refused", "notice"},
    {AnswerCase::browseOpened, "browse opened", "browse"},
    {AnswerCase::browseRefused, "browse refused", "browse"},
    {AnswerCase::logs, "logs lines *", "logs"},
    {AnswerCase::logsForgotten, "logs forgotten", "logs"},
    {AnswerCase::unknown, "unknown $", ""},
}};

// Each Case appears exactly once in answerRows.
const AnswerRow& rowOf(AnswerCase which) {
    for (const auto& row : answerRows) {
        if (row.which == which) return row;
    }
    throw std::logic_error("a launcher answer without a line");
}

using EventCase = DesktopLauncherEvent::Case;

struct EventRow {
    EventCase which;
    std::string_view shape;
};

// ended has two rows told apart by word count: two words without a reason, four with one.
constexpr std::array<EventRow, 4> eventRows = {{
    {EventCase::ended, "ended #"},
    {EventCase::ended, "ended # cannot-load $"},
    {EventCase::open, "open"},
    {EventCase::quit, "quit"},
}};

// The first row of rows whose keywords and count match words, and what it read; none when no
// row matches or the matching row's arguments do not read.
template <typename Row, std::size_t N>
std::optional<std::pair<const Row*, Filled>> firstReading(
    const std::array<Row, N>& rows, const std::vector<std::string_view>& words) {
    // Each row gets a fresh Filled. The returned row pointer points into the static table, so it
    // stays valid after the call.
    for (const auto& row : rows) {
        Filled filled;
        switch (read(row.shape, words, filled)) {
            case Reading::noMatch:
                continue;
            case Reading::invalid:
                return std::nullopt;
            case Reading::read:
                return std::make_pair(&row, std::move(filled));
        }
    }
    return std::nullopt;
}

}  // namespace

// Requests.

DesktopLauncherRequest::DesktopLauncherRequest(Case which, std::vector<std::string> texts, bool on)
    : case_(which), texts_(std::move(texts)), on_(on) {}

// Indexes kindRawValues by the enum's value without a range check.
std::string_view DesktopLauncherRequest::rawValue(Kind kind) noexcept {
    return kindRawValues[static_cast<std::size_t>(kind)];
}

DesktopLauncherRequest DesktopLauncherRequest::start(std::string program) {
    return {Case::start, {std::move(program)}, false};
}
DesktopLauncherRequest DesktopLauncherRequest::icon(std::string name, std::string open,
                                                    std::string quit) {
    return {Case::icon, {std::move(name), std::move(open), std::move(quit)}, false};
}
DesktopLauncherRequest DesktopLauncherRequest::save(std::string fileName) {
    return {Case::save, {std::move(fileName)}, false};
}
DesktopLauncherRequest DesktopLauncherRequest::place(std::string path) {
    return {Case::place, {std::move(path)}, false};
}
DesktopLauncherRequest DesktopLauncherRequest::setAutostart(bool on) {
    // The only factory that sets on.
    return {Case::setAutostart, {}, on};
}
DesktopLauncherRequest DesktopLauncherRequest::notice(std::string words) {
    return {Case::notice, {std::move(words)}, false};
}
DesktopLauncherRequest DesktopLauncherRequest::browse(std::string address) {
    return {Case::browse, {std::move(address)}, false};
}
DesktopLauncherRequest DesktopLauncherRequest::hideIcon() {
    return {Case::hideIcon, {}, false};
}
DesktopLauncherRequest DesktopLauncherRequest::pick() {
    return {Case::pick, {}, false};
}
DesktopLauncherRequest DesktopLauncherRequest::autostart() {
    return {Case::autostart, {}, false};
}
DesktopLauncherRequest DesktopLauncherRequest::logs() {
    return {Case::logs, {}, false};
}
DesktopLauncherRequest DesktopLauncherRequest::forgetLogs() {
    return {Case::forgetLogs, {}, false};
}

std::optional<DesktopLauncherRequest> DesktopLauncherRequest::fromLine(std::string_view line) {
    auto reading = firstReading(requestRows, DesktopLauncherWord::split(line));
    if (!reading) return std::nullopt;
    const RequestRow& row = *reading->first;
    return DesktopLauncherRequest(row.which, std::move(reading->second.texts), row.on);
}

std::string DesktopLauncherRequest::firstWord(std::string_view line) {
    // With no space, find gives npos and the whole line is the word; an empty line gives an empty
    // word.
    const std::string_view word = line.substr(0, line.find(' '));
    return DesktopLauncherWord::decode(word).value_or(std::string(word));
}

std::string DesktopLauncherRequest::line() const {
    // Request shapes have no "#", so the pid passed here is never written.
    return write(rowOf(case_, on_).shape, texts_, 0);
}

DesktopLauncherRequest::Kind DesktopLauncherRequest::kind() const noexcept {
    // setAutostart's two rows share Kind::autostart, so the first row with the case gives the
    // kind.
    for (const auto& row : requestRows) {
        if (row.which == case_) return row.kind;
    }
    return Kind::start;  // every case has a row
}

// Answers.

DesktopLauncherAnswer::DesktopLauncherAnswer(Case which, std::vector<std::string> texts,
                                             std::uint32_t pid)
    : case_(which), texts_(std::move(texts)), pid_(pid) {}

DesktopLauncherAnswer DesktopLauncherAnswer::started(std::string program, std::uint32_t pid) {
    return {Case::started, {std::move(program)}, pid};
}
DesktopLauncherAnswer DesktopLauncherAnswer::refused(std::string program) {
    return {Case::refused, {std::move(program)}, 0};
}
DesktopLauncherAnswer DesktopLauncherAnswer::saved(std::string path) {
    return {Case::saved, {std::move(path)}, 0};
}
DesktopLauncherAnswer DesktopLauncherAnswer::picked(std::string path, std::string name) {
    return {Case::picked, {std::move(path), std::move(name)}, 0};
}
DesktopLauncherAnswer DesktopLauncherAnswer::autostart(std::string status) {
    return {Case::autostart, {std::move(status)}, 0};
}
DesktopLauncherAnswer DesktopLauncherAnswer::logs(std::vector<std::string> lines) {
    return {Case::logs, std::move(lines), 0};
}
DesktopLauncherAnswer DesktopLauncherAnswer::unknown(std::string word) {
    return {Case::unknown, {std::move(word)}, 0};
}
DesktopLauncherAnswer DesktopLauncherAnswer::plain(Case which) {
    const auto count = argumentCount(rowOf(which).shape);
    // A shape ending in "*" counts as none and a shape with a "$" counts as nonzero, so started,
    // refused, saved, picked, autostart, logs and unknown throw.
    if (!count || *count != 0) throw std::invalid_argument("this launcher answer has a payload");
    return {which, {}, 0};
}

std::optional<DesktopLauncherAnswer> DesktopLauncherAnswer::fromWords(
    const std::vector<std::string_view>& words) {
    auto reading = firstReading(answerRows, words);
    if (!reading) return std::nullopt;
    return DesktopLauncherAnswer(reading->first->which, std::move(reading->second.texts),
                                 reading->second.pid);
}

std::string DesktopLauncherAnswer::line() const {
    return write(rowOf(case_).shape, texts_, pid_);
}

std::string DesktopLauncherAnswer::kind() const {
    // An unknown answer always holds its one word, whether built by unknown or read from "unknown
    // $", so front has an element.
    if (case_ == Case::unknown) return texts_.front();
    return std::string(rowOf(case_).kind);
}

// Events.

DesktopLauncherEvent::DesktopLauncherEvent(Case which, std::uint32_t pid,
                                           std::optional<std::string> cannotLoad)
    : case_(which), pid_(pid), cannotLoad_(std::move(cannotLoad)) {}

DesktopLauncherEvent DesktopLauncherEvent::ended(std::uint32_t pid,
                                                 std::optional<std::string> cannotLoad) {
    return {Case::ended, pid, std::move(cannotLoad)};
}
DesktopLauncherEvent DesktopLauncherEvent::open() {
    return {Case::open, 0, std::nullopt};
}
DesktopLauncherEvent DesktopLauncherEvent::quit() {
    return {Case::quit, 0, std::nullopt};
}

std::optional<DesktopLauncherEvent> DesktopLauncherEvent::fromWords(
    const std::vector<std::string_view>& words) {
    auto reading = firstReading(eventRows, words);
    if (!reading) return std::nullopt;
    auto& texts = reading->second.texts;
    std::optional<std::string> reason;
    // Only the "ended # cannot-load $" row yields a text, and that text becomes the reason.
    if (!texts.empty()) reason = std::move(texts.front());
    return DesktopLauncherEvent(reading->first->which, reading->second.pid, std::move(reason));
}

std::string DesktopLauncherEvent::line() const {
    std::vector<std::string> texts;
    // Through fits, one text picks the cannot-load row and no text picks the plain one; the open
    // and quit rows take no texts.
    if (cannotLoad_) texts.push_back(*cannotLoad_);
    for (const auto& row : eventRows) {
        if (row.which == case_ && fits(row.shape, texts.size())) {
            return write(row.shape, texts, pid_);
        }
    }
    throw std::logic_error("a launcher event without a line");
}

// Messages.

std::optional<DesktopLauncherMessage> DesktopLauncherMessage::fromLine(std::string_view line) {
    // No event shape shares a first keyword with an answer shape, so trying events first changes
    // no result.
    const auto words = DesktopLauncherWord::split(line);
    if (auto event = DesktopLauncherEvent::fromWords(words)) {
        return DesktopLauncherMessage(std::move(*event));
    }
    if (auto answer = DesktopLauncherAnswer::fromWords(words)) {
        return DesktopLauncherMessage(std::move(*answer));
    }
    return std::nullopt;
}

std::string DesktopLauncherMessage::line() const {
    // The value holds an event whenever it holds no answer, so std::get finds the event.
    if (const auto* found = answer()) return found->line();
    return std::get<DesktopLauncherEvent>(value_).line();
}

}  // namespace kavri
