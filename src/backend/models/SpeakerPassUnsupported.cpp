/*
 * Builds the unsupported-pass error, whose description joins the backend id with the pass's
 * protocol text.
 */
#include "backend/models/SpeakerPassUnsupported.hpp"

#include <utility>

namespace kavri {

namespace {
std::string describe(SpeakerPass pass, const std::string& backendID) {
    std::string text = "the speaker engine " + backendID + " has no ";
    text += SpeakerPasses::rawValue(pass);
    text += " level";
    return text;
}
}  // namespace

// describe reads backendID before it is moved into backendID_, because the base class is
// initialised first.
SpeakerPassUnsupported::SpeakerPassUnsupported(SpeakerPass pass, std::string backendID)
    : KavriError("SpeakerPassUnsupported", "CompanionBackendCore.SpeakerPassUnsupported", 1,
                 describe(pass, backendID)),
      pass_(pass),
      backendID_(std::move(backendID)) {}

}  // namespace kavri
