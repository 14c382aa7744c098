/*
 * Copies notes with a new device and builds the log suffix from the failed attempts, numbering
 * them from 1; a format warning takes precedence over the retried wording.
 */
#include "rules/notes/GeneratedOutline.hpp"

#include "rules/notes/NotesText.hpp"

namespace kavri {

GeneratedOutline GeneratedOutline::ranOn(std::optional<TranscriptionEngineDevice> where) const {
    GeneratedOutline copy = *this;
    copy.device = where;
    return copy;
}

std::string GeneratedOutline::checksNote() const {
    std::vector<std::string> attempts;
    for (std::size_t i = 0; i < failures.size(); ++i) {
        attempts.push_back("attempt " + std::to_string(i + 1) + ": " + failures[i]);
    }
    const std::string list = notesText::join(attempts, "; ");
    // A warning with no recorded failures gets no parenthesis; no warning and no failures gives
    // "".
    if (formatWarning) return list.empty() ? ", format warning" : ", format warning (" + list + ")";
    return list.empty() ? "" : ", retried (" + list + ")";
}

}  // namespace kavri
