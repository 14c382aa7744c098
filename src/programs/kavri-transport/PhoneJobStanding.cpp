/*
 * Turns a job's inference updates into progress reports for the phone. take folds each update into
 * the held units and flags, and returns a report only for updates that change what the phone is
 * shown. It also keeps the latest report without lines as lastSent_, which pausedRepeat resends
 * while the job is paused. Sealed lines are held until the next engine progress and go only into
 * that report.
 */
#include "programs/kavri-transport/PhoneJobStanding.hpp"

#include <utility>
#include <variant>
#include <vector>

namespace kavri {

PhoneJobStanding::PhoneJobStanding(std::string requestID) : requestID_(std::move(requestID)) {}

std::optional<PrivateBetaOperationProgress> PhoneJobStanding::take(
    const PrivateBetaInferenceUpdate& update) {
    using Update = PrivateBetaInferenceUpdate;
    std::optional<PrivateBetaSealedLines> lines;
    if (const auto* engine = std::get_if<EngineProgress>(&update.value)) {
        units_ = EngineProgress::make(engine->completed(), engine->total(), {});
        // Lines of another step than this report's would be opened with the wrong count.
        lines = std::exchange(lines_, std::nullopt);
        if (lines && lines->completed() != engine->completed()) lines.reset();
    } else if (const auto* sealed = std::get_if<PrivateBetaSealedLines>(&update.value)) {
        lines_ = *sealed;
        // Sealed lines alone produce no report; they wait for their progress.
        return std::nullopt;
    } else if (const auto* busy = std::get_if<Update::ComputerBusy>(&update.value)) {
        computerBusy_ = busy->busy;
    } else if (const auto* line = std::get_if<Update::OpenRouterLine>(&update.value)) {
        waitsForOpenRouter_ = line->waiting;
    } else if (const auto* model = std::get_if<Update::ModelHold>(&update.value)) {
        waitsForModel_ = model->hold.has_value();
    } else {
        return std::nullopt;  // the job's turn in the line changes nothing the phone is shown
    }
    auto heard = report(lines ? &*lines : nullptr);
    // lastSent_ never carries lines, so a repeat cannot resend sealed text.
    lastSent_ = report(nullptr);
    return heard;
}

void PhoneJobStanding::pausedByPhone(bool paused) {
    pausedByPhone_ = paused;
    lastSent_ = report(nullptr);
}

std::optional<PrivateBetaOperationProgress> PhoneJobStanding::pausedRepeat() const {
    if (lastSent_ && lastSent_->paused()) return lastSent_;
    return std::nullopt;
}

PrivateBetaOperationProgress PhoneJobStanding::report(const PrivateBetaSealedLines* lines) const {
    std::optional<std::vector<std::uint8_t>> nonce;
    std::optional<std::vector<std::uint8_t>> ciphertext;
    if (lines) {
        nonce.emplace(lines->nonce().begin(), lines->nonce().end());
        ciphertext = lines->ciphertext();
    }
    // The job counts as paused when the computer is busy or the phone paused it.
    return PrivateBetaOperationProgress(requestID_, units_, computerBusy_ || pausedByPhone_,
                                        computerBusy_, waitsForOpenRouter_, waitsForModel_,
                                        std::move(nonce), std::move(ciphertext));
}

}  // namespace kavri
