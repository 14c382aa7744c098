/*
 * Turn words map to and from the enum through the header's paired arrays. Model holds convert to
 * and from their words and to progress, with the percent limited to 0...100. Sealed lines check
 * their parts in the constructor before keeping the nonce.
 */
#include "backend/jobs/PrivateBetaInferenceUpdate.hpp"

#include <algorithm>
#include <charconv>

#include "platform/text/RawValues.hpp"
#include "rules/KavriRulesError.hpp"

namespace kavri {

namespace {

constexpr std::string_view waitingWord = "waiting";
constexpr std::string_view downloadingPrefix = "downloading:";
constexpr std::string_view releasedWord = "released";
constexpr std::int64_t fullPercent = 100;

std::int64_t clampedPercent(std::int64_t percent) noexcept {
    return std::clamp<std::int64_t>(percent, 0, fullPercent);
}

// A base-10 integer with an optional sign filling the whole text; none otherwise.
std::optional<std::int64_t> wholeDecimal(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string_view PrivateBetaJobTurns::rawValue(PrivateBetaJobTurn turn) noexcept {
    // The enum's value indexes rawValues, so that array's order must follow the enum's
    // declaration.
    return rawValues[static_cast<std::size_t>(turn)];
}

std::optional<PrivateBetaJobTurn> PrivateBetaJobTurns::fromRawValue(
    std::string_view text) noexcept {
    return caseWithRawValue(allCases, rawValues, text);
}

std::optional<PrivateBetaModelHold> PrivateBetaModelHold::fromWord(std::string_view word) noexcept {
    if (word == waitingWord) return waiting();
    if (!word.starts_with(downloadingPrefix)) return std::nullopt;
    const auto percent = wholeDecimal(word.substr(downloadingPrefix.size()));
    // Out-of-range percents are refused rather than clamped: "downloading:101" and
    // "downloading:-1" give none, while "downloading:007" gives 7.
    if (!percent || *percent < 0 || *percent > fullPercent) return std::nullopt;
    return downloading(*percent);
}

std::string PrivateBetaModelHold::word() const {
    if (!percent_) return std::string(waitingWord);
    // downloading() accepts any integer, so the word clamps it: downloading(150) writes
    // "downloading:100".
    return std::string(downloadingPrefix) + std::to_string(clampedPercent(*percent_));
}

std::string PrivateBetaModelHold::word(const std::optional<PrivateBetaModelHold>& hold) {
    return hold ? hold->word() : std::string(releasedWord);
}

std::optional<EngineProgress> PrivateBetaModelHold::progress() const {
    if (!percent_) return std::nullopt;
    // The total of 100 makes the clamped percent read directly as units; the empty braces give no
    // segments.
    return EngineProgress::make(clampedPercent(*percent_), fullPercent, {});
}

PrivateBetaSealedLines::PrivateBetaSealedLines(std::int64_t completed,
                                               std::span<const std::uint8_t> nonce,
                                               std::vector<std::uint8_t> ciphertext)
    : completed_(completed), ciphertext_(std::move(ciphertext)) {
    // The ciphertext has already been moved into ciphertext_, so its size is checked there; a
    // 16-byte ciphertext or a completed of 10,001 throws.
    if (completed_ < 0 || completed_ > maximumCompleted ||
        !PrivateBetaOperationCrypto::isProvisionalLinesNonce(nonce) ||
        ciphertext_.size() < minimumCiphertextBytes ||
        ciphertext_.size() > maximumCiphertextBytes) {
        throw KavriRulesError::refused(
            "sealed lines need a unit, their own nonce and a bounded ciphertext");
    }
    // Reached only when isProvisionalLinesNonce accepted the nonce, whose bytes then fill the
    // fixed-size nonce_.
    std::copy(nonce.begin(), nonce.end(), nonce_.begin());
}

}  // namespace kavri
