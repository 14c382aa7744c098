/*
 * Runs one notes write for a recording by calling the injected functions in a fixed order: read
 * the transcript, generate notes, keep them, then report them written. A malformed identifier or
 * backend throws before any log line. After the start line, an active recording, a transcript that
 * cannot be read, is missing or has no lines, and known generation errors all end as failed
 * outcomes. knownFailure decides which generation errors are known, logs them, and picks the
 * reason the phone shows. Anything it does not know is rethrown after logging.
 */
#include "rules/notes/PhoneOutlineWriter.hpp"

#include <exception>
#include <utility>

#include "logging/KavriLog.hpp"
#include "platform/text/LowerHex.hpp"
#include "platform/text/UnicodeCounts.hpp"
#include "rules/KavriRulesError.hpp"
#include "rules/notes/OutlinePrompt.hpp"

namespace kavri {

namespace {

// A backend is admitted only if its id starts with this prefix exactly, case included, and the
// rest has the shape of a model name.
constexpr std::string_view cloudPrefix = "openrouter:";
constexpr std::size_t recordingIdLength = 32;

using Reason = OpenRouterCallReasons::Outline;

// The outcome of a failed generate for errors the phone has a reason for; none for others.
std::optional<PhoneOutlineOutcome> knownFailure(const std::exception& error,
                                                const std::string& subject, std::string_view area) {
    // A cancelled cloud call is the person's choice, so it is logged at info and not as an error.
    // It maps to the generic failed reason.
    const auto* cloud = dynamic_cast<const OpenRouterTranscriptionError*>(&error);
    if (cloud != nullptr && cloud->kind() == OpenRouterTranscriptionError::Case::cancelled) {
        KavriLog::info(area, subject + " stopped by the person");
        return PhoneOutlineOutcome::failed(Reason::failed);
    }
    // Every other error is logged at error level before it is classified, so even errors that are
    // rethrown leave a log line.
    KavriLog::error(area, subject + " fail", error);
    const bool known = cloud != nullptr ||
                       dynamic_cast<const OpenRouterReplyFormatRefused*>(&error) != nullptr ||
                       dynamic_cast<const KavriRulesError*>(&error) != nullptr;
    // Errors outside the three known families give no outcome, and the caller then rethrows them.
    if (!known) return std::nullopt;
    return PhoneOutlineOutcome::failed(OpenRouterCallReasons::outline(error));
}

}  // namespace

bool PhoneOutlineWriter::admits(std::string_view backendId) {
    return backendId.starts_with(cloudPrefix) &&
           OpenRouterKeyShape::isModel(backendId.substr(cloudPrefix.size()));
}

PhoneOutlineOutcome PhoneOutlineWriter::write(const std::string& recordingId,
                                              const OutlineRun& run) const {
    // Both request checks run before the start line, so a refused request leaves nothing in the
    // log.
    if (!isLowerHex(recordingId, recordingIdLength)) {
        throw KavriRulesError::refused(
            "the recording identifier to write an output for is not 32 lowercase hex");
    }
    if (!admits(backendId)) {
        throw KavriRulesError::refused("the notes backend is not one the phone admits");
    }
    // Log lines carry only the first 8 characters of the identifier.
    const std::string subject = "notes for recording " + recordingId.substr(0, 8);
    KavriLog::info(
        area, "notes start, recording " + recordingId.substr(0, 8) + ", format " + run.formatID());

    // This check comes after the start line, so a refusal while a recording runs is logged as a
    // warning under that line.
    if (recordingActive()) {
        KavriLog::warning(area, subject + " refused: a recording runs");
        return PhoneOutlineOutcome::failed(Reason::failed);
    }

    std::optional<PhoneOutlineTranscript> read;
    try {
        // Any exception from the reader becomes a failed outcome with the error logged. Unlike
        // errors from generate, it is never rethrown.
        read = transcript(recordingId);
    } catch (const std::exception& error) {
        KavriLog::error(area, subject + " fail: the transcript does not read", error);
        return PhoneOutlineOutcome::failed(Reason::failed);
    }
    if (!read) {
        KavriLog::error(area, subject + " fail: it has no transcript");
        return PhoneOutlineOutcome::failed(Reason::failed);
    }
    if (read->lines.empty()) {
        KavriLog::error(area, subject + " fail: the transcript has no lines");
        return PhoneOutlineOutcome::failed(Reason::failed);
    }

    GeneratedOutline outline;
    try {
        outline = generate(read->lines, run, read->recordingLanguage);
    } catch (const std::exception& error) {
        // A bare throw; rethrows the original object, so callers see the exception's real type.
        if (auto outcome = knownFailure(error, subject, area)) return *outcome;
        throw;
    }

    // Both log values are taken here because outline is moved into the kept record on the next
    // statement. Characters are counted as graphemes, not bytes.
    const std::string characters = std::to_string(unicode::graphemeCount(outline.markdown));
    const std::string checks = outline.checksNote();
    // An exception from save propagates without a log line, and written is then never called.
    save(PhoneOutlineKept{recordingId, run.formatID(), backendId, read->revisionId,
                          read->speakersRevisionId, read->speakersSha256, run.promptSHA256(),
                          std::string(OutlinePrompt::version), std::move(outline)});
    // Reports the recording as written only after save has returned.
    written(recordingId);
    KavriLog::info(area, subject + " end, " + characters + " characters" + checks + ", prompt " +
                             std::string(OutlinePrompt::version));
    return PhoneOutlineOutcome::saved();
}

}  // namespace kavri
