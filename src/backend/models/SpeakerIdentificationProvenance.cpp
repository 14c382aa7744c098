/*
 * Builds and recognises revisions that carry pass suffixes: adding appends "+" and a module text,
 * and isRun accepts only the engine's revision plus one admitted suffix.
 */
#include "backend/models/SpeakerIdentificationProvenance.hpp"

#include <algorithm>

namespace kavri {

SpeakerIdentificationProvenance SpeakerIdentificationProvenance::adding(
    SpeakerPassModule module) const {
    SpeakerIdentificationProvenance copy = *this;
    copy.engineRevision += '+';
    copy.engineRevision += SpeakerPassModules::rawValue(module);
    return copy;
}

bool SpeakerIdentificationProvenance::isRun(const SpeakerIdentificationProvenance& engine) const {
    if (backendID != engine.backendID || segmentationSHA256 != engine.segmentationSHA256 ||
        embeddingSHA256 != engine.embeddingSHA256) {
        return false;
    }
    const std::string_view revision = engineRevision;
    // Example: engine "r2" and result "r2+refined" leave suffix "+refined", which is admitted;
    // "r2+refined+noise-removed" is not listed, so suffix order matters.
    if (!revision.starts_with(engine.engineRevision)) return false;
    const std::string_view suffix = revision.substr(engine.engineRevision.size());
    const auto& admitted = SpeakerPassModules::admittedSuffixes;
    return std::find(admitted.begin(), admitted.end(), suffix) != admitted.end();
}

}  // namespace kavri
