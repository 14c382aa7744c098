#pragma once
// The line state of one output stream of a running engine program: bytes go in as the program
// wrote them, in any chunks, and each finished line (ended by a line feed) is handed on as
// text, without one trailing carriage return and with every ill-formed UTF-8 subpart replaced
// by U+FFFD. A line longer than `longest` bytes is skipped whole and not counted. After a
// restart of the program, the lines it prints again are skipped by the LinesOnce counters.
// Each byte is read once to find the line ends (and whether a line needs its UTF-8 repaired)
// and copied once into the text handed on, which is one string kept for the next line, so
// handing on a line allocates nothing once that string has grown. Holds at most `longest`
// bytes of an unfinished line and the last line handed on. Not locked: one run's thread owns it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kavri {

// Counters of one stream across the restarts of one run.
struct LinesOnce {
    // Finished lines heard from the current program process.
    std::int64_t heard = 0;
    // Lines handed on in total.
    std::int64_t seen = 0;
    // Lines at the start of the current process that repeat lines handed on before a restart.
    std::int64_t replayed = 0;

    // After a restart: the lines handed on so far are not handed on again.
    void restarted() noexcept {
        replayed = seen;
        heard = 0;
    }
};

class RuntimeOutputLines {
  public:
    using LineAction = std::function<void(const std::string& line)>;

    // The longest lines handed on: standard error's and standard output's.
    static constexpr std::size_t longestErrorLine = 1024;
    static constexpr std::size_t longestOutputLine = 65'536;

    explicit RuntimeOutputLines(std::size_t longest) : longest_(longest) {}

    // Feeds the next bytes of the stream; each finished line that is not a repeat goes to
    // action (and is counted in counts). The text action gets lives until the next line.
    void feed(std::string_view bytes, LinesOnce& counts, const LineAction& action);
    // Hands on the unfinished last line, when there is one and it is no repeat, and forgets
    // it. Only for standard output, once its program has ended.
    void finish(LinesOnce& counts, const LineAction& action);

    // The unfinished line as text (see above).
    std::string line() const;
    bool dropping() const noexcept { return dropping_; }

  private:
    // Takes the bytes up to (not with) the line feed that ends the line.
    void endLine(std::string_view bytes, bool nonAscii, LinesOnce& counts,
                 const LineAction& action);
    // Keeps the start of a line whose line feed has not come yet.
    void keep(std::string_view bytes, bool nonAscii);
    void handOn(std::string_view line, bool nonAscii, LinesOnce& counts, const LineAction& action);

    std::size_t longest_;
    std::string partial_;
    bool partialNonAscii_ = false;
    bool dropping_ = false;
    std::string handed_;
};

}  // namespace kavri
