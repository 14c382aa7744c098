#pragma once
// The framing of the launcher's line protocol: every message is one line of UTF-8 text ended by
// a newline byte (0x0A). A carriage return before the newline stays part of the line.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/KavriError.hpp"

namespace kavri {

class DesktopLauncherLines {
  public:
    // The most bytes of an unfinished line that may wait for their newline.
    static constexpr std::size_t maximumLine = 1'048'576;

    class Failure : public KavriError {
      public:
        enum class Case { tooLong };
        explicit Failure(Case kind);
        Case kind() const noexcept { return kind_; }
        bool operator==(const Failure& other) const { return kind_ == other.kind_; }

      private:
        Case kind_;
    };

    // Takes the next chunk and answers the lines now complete, oldest first, each without its
    // newline and with every invalid UTF-8 sequence replaced by U+FFFD. Throws Failure::tooLong
    // when, after the complete lines are taken out, more than maximumLine bytes wait for their
    // newline; then nothing of this call is answered and the oversized rest stays buffered.
    // Each byte is searched for a newline once, however the bytes are cut into chunks. Not
    // thread-safe.
    std::vector<std::string> append(std::span<const std::uint8_t> chunk);
    // The bytes received and not yet ended by a newline.
    std::string_view buffered() const noexcept { return buffered_; }

    // The line's bytes followed by one newline byte. Any thread.
    static std::vector<std::uint8_t> encode(std::string_view line);

  private:
    // buffered_ followed by end, as one line with its UTF-8 made valid; the buffer is then empty.
    std::string takeLine(std::string_view end);

    // Appends bytes that wait for their newline, first taking the room the last long line left.
    void buffer(std::string_view bytes);

    std::string buffered_;
    // The room the buffer is made again with once a long line has moved out with it.
    std::size_t room_ = 0;
    // Whether a byte of the line taken next, from buffered_ on, has its high bit set.
    bool bufferedNonAscii_ = false;
};

}  // namespace kavri
