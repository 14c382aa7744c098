#pragma once
// Reading what whisper-cli writes for one speech piece: its JSON result file, whether the piece
// holds text and in which language, the words its tokens and DTW times make, and those words as
// timed lines on the recording's time line. Stateless; touches no file but the one it is given;
// any thread. WhisperCppEngine inherits these operations.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/KavriError.hpp"
#include "platform/json/Json.hpp"
#include "rules/transcript/TranscriptLines.hpp"

namespace kavri {

// A result file that cannot be read as whisper-cli output; the description is its message.
class WhisperOutputUnreadable : public KavriError {
  public:
    enum class Case { incompleteCharacter, invalidSize, invalidJSON };

    explicit WhisperOutputUnreadable(Case kind);
    static std::string_view message(Case kind) noexcept;

    Case kind() const noexcept { return kind_; }
    bool operator==(const WhisperOutputUnreadable& other) const noexcept {
        return kind_ == other.kind_;
    }

  private:
    Case kind_;
};

struct WhisperCppResults {
    // The largest result file read (8 MiB) and the most segments one may hold.
    static constexpr std::size_t largestResult = 8'388'608;
    static constexpr std::size_t mostSegments = 16'384;

    // One token, or tokens that together make whole UTF-8 characters, with the DTW time of the
    // first in centiseconds from the piece start (none when absent, negative or not a number).
    struct AlignedWord {
        std::string text;
        std::optional<std::int64_t> centiseconds;
        bool operator==(const AlignedWord&) const = default;
    };

    // One timed line; start, end and word times in milliseconds on the recording's time line.
    struct AlignedLine {
        std::int64_t start = 0;
        std::int64_t end = 0;
        std::string text;
        std::vector<TranscriptLines::Word> words;
        bool operator==(const AlignedLine&) const = default;
    };

    // The piece of the recording a result belongs to, [start, end) in milliseconds.
    struct PieceRange {
        std::int64_t start = 0;
        std::int64_t end = 0;
    };

    // The top-level object of the result file. The bytes are repaired before parsing: every
    // byte of an ill-formed UTF-8 sequence becomes the character U+10FF00 + byte (tokenBytes
    // undoes it), and a raw control byte 0x01-0x1F inside a string is escaped. Throws the read's
    // SystemError, WhisperOutputUnreadable invalidSize (empty or over largestResult) or
    // invalidJSON.
    static Json readResult(const std::filesystem::path& file);
    // The same for bytes already read.
    static Json readResultBytes(std::string_view bytes);

    // (whether the piece holds text, the language the program reported). Throws what readResult
    // throws; PrivateBetaOperationError invalidValue for a malformed result or a language other
    // than a requested code; CompanionBackendError languageNotTranscribed when "auto" was
    // requested and text came back in a language outside the recording languages.
    static std::pair<bool, std::string> parseResult(const std::filesystem::path& file,
                                                    std::string_view requestedLanguage);
    static std::pair<bool, std::string> parseResultObject(const Json& result,
                                                          std::string_view requestedLanguage);

    // The words of the result's tokens, special tokens skipped. Throws what readResult throws;
    // PrivateBetaOperationError invalidValue for a malformed result; WhisperOutputUnreadable
    // incompleteCharacter when a token's bytes do not make UTF-8 within four tokens.
    static std::vector<AlignedWord> alignedWords(const std::filesystem::path& file);
    static std::vector<AlignedWord> alignedWordsOf(const Json& result);

    // The words as timed lines inside the piece; one line spanning the piece with the whole text
    // when the spoken words' times are missing, run backwards or leave the 64-bit range, or no
    // line survives. Never throws but for lack of memory.
    static std::vector<AlignedLine> alignedLines(const std::vector<AlignedWord>& words,
                                                 PieceRange piece);

    // The bytes of a token text: U+10FF00 ... U+10FFFF give the byte (character - U+10FF00),
    // every other character its UTF-8 bytes.
    static std::string tokenBytes(std::string_view text);
};

}  // namespace kavri
