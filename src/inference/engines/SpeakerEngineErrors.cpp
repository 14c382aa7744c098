/*
 * Builds the speaker engines' error values. Each constructor hands KavriError a type name, a
 * dotted identifier, an integer code and a sentence, and keeps the fields that operator==
 * compares. Only the memory refusal has a raw text, and its constructor, fromRawValue and rawValue
 * all read one constant. SpeakerVoicesUnreadable builds its sentence through its static text
 * helper.
 */
#include "inference/engines/SpeakerEngineErrors.hpp"

#include <utility>

#include "platform/text/UnicodeCounts.hpp"

namespace kavri {

namespace {

constexpr std::string_view notEnoughMemoryText = "not_enough_memory";
// Counted by unicode::graphemePrefixBytes rather than in bytes; only the shown part of a line is
// cut, while line_ keeps it whole.
constexpr std::size_t shownLineCharacters = 80;

}  // namespace

SpeakerMemoryRefusal::SpeakerMemoryRefusal(Case kind)
    : KavriError("SpeakerMemoryRefusal", "KavriInference.SpeakerMemoryRefusal",
                 static_cast<int>(kind), std::string(notEnoughMemoryText)),
      case_(kind) {}

// An exact, case-sensitive match, so "Not_enough_memory" or the text with a trailing newline gives
// nullopt.
std::optional<SpeakerMemoryRefusal> SpeakerMemoryRefusal::fromRawValue(std::string_view text) {
    if (text == notEnoughMemoryText) return notEnoughMemory();
    return std::nullopt;
}

std::string_view SpeakerMemoryRefusal::rawValue() const noexcept {
    return notEnoughMemoryText;
}

SpeakerMemoryUnknown::SpeakerMemoryUnknown()
    : KavriError("SpeakerMemoryUnknown", "KavriInference.SpeakerMemoryUnknown", 0,
                 "speaker search could not read this computer's memory") {}

// The base is built before backendID_, so the sentence reads backendID before std::move empties
// it; the two constructors below rely on the same order for line.
SpeakerPackageIncomplete::SpeakerPackageIncomplete(std::string backendID)
    : KavriError("SpeakerPackageIncomplete", "KavriInference.SpeakerPackageIncomplete", 0,
                 "the speaker package " + backendID + " names no segmentation or embedding model"),
      backendID_(std::move(backendID)) {}

SpeakerConfidenceUnreadable::SpeakerConfidenceUnreadable(std::string line)
    : KavriError("SpeakerConfidenceUnreadable", "KavriInference.SpeakerConfidenceUnreadable", 0,
                 "the speaker search gave a turn without a confidence from -1 to 1: " + line),
      line_(std::move(line)) {}

SpeakerVoicesUnreadable::SpeakerVoicesUnreadable(std::int64_t expected, std::int64_t found,
                                                 std::optional<std::string> line)
    : KavriError("SpeakerVoicesUnreadable", "KavriInference.SpeakerVoicesUnreadable", 0,
                 text(expected, found, line)),
      expected_(expected),
      found_(found),
      line_(std::move(line)) {}

std::string SpeakerVoicesUnreadable::text(std::int64_t expected, std::int64_t found,
                                          const std::optional<std::string>& line) {
    const std::string prefix = "the speaker voices were unreadable: ";
    if (line)
        return prefix + line->substr(0, unicode::graphemePrefixBytes(*line, shownLineCharacters));
    // For expected 3 and found 2: "…: 2 lines for 3 turns". When a line is present the counts are
    // left out of the sentence but operator== still compares them.
    return prefix + std::to_string(found) + " lines for " + std::to_string(expected) + " turns";
}

NemotronOutputUnreadable::NemotronOutputUnreadable()
    : KavriError("NemotronOutputUnreadable", "KavriInference.NemotronOutputUnreadable", 0,
                 "the Nemotron speaker search printed output that is not text") {}

}  // namespace kavri
