#pragma once
// The vocabularies of the launcher's line protocol. The app sends requests; the launcher sends
// one answer per request and, unasked, events. A line is keywords written plainly and argument
// words (DesktopLauncherWord); a process id is plain decimal digits. There are no request
// identifiers: an answer belongs to the oldest open request of its kind.
//
//   requests: "start" program | "icon" name open quit | "icon hide" | "save" fileName | "pick"
//             | "place" path | "autostart" | "autostart on" | "autostart off"
//             | "notice" words | "browse" address | "logs" | "logs forget"
//   answers:  "started" program pid | "refused" program | "icon shown" | "icon refused"
//             | "icon hidden" | "saved" path | "cancelled" | "picked" path name
//             | "pick cancelled" | "placed" | "place refused" | "autostart" status
//             | "autostart failed" | "notice shown" | "notice refused" | "browse opened"
//             | "browse refused" | "logs lines" line... | "logs forgotten" | "unknown" word
//   events:   "ended" pid | "ended" pid "cannot-load" reason | "open" | "quit"
//
// Parsing never throws: a line that is none of these (wrong keyword, letter case or word count,
// an argument word that does not decode, a process id that is not ASCII digits worth at most
// 4,294,967,295, leading zeros allowed) reads as nothing. Values compare equal when case and every
// payload are equal. Stateless values: any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavri {

class DesktopLauncherRequest {
  public:
    enum class Case {
        start,
        icon,
        save,
        place,
        setAutostart,
        notice,
        browse,
        hideIcon,
        pick,
        autostart,
        logs,
        forgetLogs
    };
    // The request kinds; the launcher's handlers are keyed by them and the client keeps at most
    // one request of each kind open.
    enum class Kind { start, icon, save, pick, place, autostart, notice, browse, logs };
    static constexpr std::array<Kind, 9> allKinds = {Kind::start,  Kind::icon,   Kind::save,
                                                     Kind::pick,   Kind::place,  Kind::autostart,
                                                     Kind::notice, Kind::browse, Kind::logs};
    // "start", "icon", "save", "pick", "place", "autostart", "notice", "browse", "logs".
    static std::string_view rawValue(Kind kind) noexcept;

    static DesktopLauncherRequest start(std::string program);
    static DesktopLauncherRequest icon(std::string name, std::string open, std::string quit);
    static DesktopLauncherRequest save(std::string fileName);
    static DesktopLauncherRequest place(std::string path);
    static DesktopLauncherRequest setAutostart(bool on);
    static DesktopLauncherRequest notice(std::string words);
    static DesktopLauncherRequest browse(std::string address);
    static DesktopLauncherRequest hideIcon();
    static DesktopLauncherRequest pick();
    static DesktopLauncherRequest autostart();
    static DesktopLauncherRequest logs();
    static DesktopLauncherRequest forgetLogs();

    // The request the line spells, or none.
    static std::optional<DesktopLauncherRequest> fromLine(std::string_view line);
    // The line's first word, decoded when it is a valid argument word, else as it stands.
    static std::string firstWord(std::string_view line);

    // The line, without its newline.
    std::string line() const;
    Kind kind() const noexcept;
    Case which() const noexcept { return case_; }
    // The argument texts in line order: program; name, open, quit; fileName; path; words;
    // address; none for the other cases.
    const std::vector<std::string>& texts() const noexcept { return texts_; }
    // setAutostart's flag; false for the other cases.
    bool on() const noexcept { return on_; }

    bool operator==(const DesktopLauncherRequest&) const = default;

  private:
    DesktopLauncherRequest(Case which, std::vector<std::string> texts, bool on);
    Case case_;
    std::vector<std::string> texts_;
    bool on_;
};

class DesktopLauncherAnswer {
  public:
    enum class Case {
        started,
        refused,
        saved,
        picked,
        autostart,
        logs,
        unknown,
        iconShown,
        iconRefused,
        iconHidden,
        cancelled,
        pickCancelled,
        placed,
        placeRefused,
        autostartFailed,
        noticeShown,
        noticeRefused,
        browseOpened,
        browseRefused,
        logsForgotten
    };

    static DesktopLauncherAnswer started(std::string program, std::uint32_t pid);
    static DesktopLauncherAnswer refused(std::string program);
    static DesktopLauncherAnswer saved(std::string path);
    static DesktopLauncherAnswer picked(std::string path, std::string name);
    static DesktopLauncherAnswer autostart(std::string status);
    static DesktopLauncherAnswer logs(std::vector<std::string> lines);
    static DesktopLauncherAnswer unknown(std::string word);
    // One of the cases without payload (iconShown to logsForgotten); throws std::invalid_argument
    // for a case that carries one.
    static DesktopLauncherAnswer plain(Case which);

    // The answer that words (a line split at its spaces) spell, or none.
    static std::optional<DesktopLauncherAnswer> fromWords(
        const std::vector<std::string_view>& words);

    std::string line() const;
    // The raw value of the request kind this answers; for unknown, its word.
    std::string kind() const;
    Case which() const noexcept { return case_; }
    // The texts in line order: program; path; path, name; status; the log lines; the word.
    const std::vector<std::string>& texts() const noexcept { return texts_; }
    // started's process id; 0 for the other cases.
    std::uint32_t pid() const noexcept { return pid_; }

    bool operator==(const DesktopLauncherAnswer&) const = default;

  private:
    DesktopLauncherAnswer(Case which, std::vector<std::string> texts, std::uint32_t pid);
    Case case_;
    std::vector<std::string> texts_;
    std::uint32_t pid_;
};

class DesktopLauncherEvent {
  public:
    enum class Case { ended, open, quit };

    // A started program ended; cannotLoad: the reason it gave for not loading on this computer.
    static DesktopLauncherEvent ended(std::uint32_t pid,
                                      std::optional<std::string> cannotLoad = std::nullopt);
    static DesktopLauncherEvent open();
    static DesktopLauncherEvent quit();

    // The event that words spell, or none.
    static std::optional<DesktopLauncherEvent> fromWords(
        const std::vector<std::string_view>& words);

    std::string line() const;
    Case which() const noexcept { return case_; }
    // ended's process id; 0 for the other cases.
    std::uint32_t pid() const noexcept { return pid_; }
    const std::optional<std::string>& cannotLoad() const noexcept { return cannotLoad_; }

    bool operator==(const DesktopLauncherEvent&) const = default;

  private:
    DesktopLauncherEvent(Case which, std::uint32_t pid, std::optional<std::string> cannotLoad);
    Case case_;
    std::uint32_t pid_;
    std::optional<std::string> cannotLoad_;
};

// What the launcher sends: an answer or an event.
class DesktopLauncherMessage {
  public:
    explicit DesktopLauncherMessage(DesktopLauncherAnswer answer) : value_(std::move(answer)) {}
    explicit DesktopLauncherMessage(DesktopLauncherEvent event) : value_(std::move(event)) {}

    // The line read as an event first, as an answer second; none when neither reads it.
    static std::optional<DesktopLauncherMessage> fromLine(std::string_view line);

    std::string line() const;
    const DesktopLauncherAnswer* answer() const noexcept {
        return std::get_if<DesktopLauncherAnswer>(&value_);
    }
    const DesktopLauncherEvent* event() const noexcept {
        return std::get_if<DesktopLauncherEvent>(&value_);
    }

    bool operator==(const DesktopLauncherMessage&) const = default;

  private:
    std::variant<DesktopLauncherAnswer, DesktopLauncherEvent> value_;
};

}  // namespace kavri
