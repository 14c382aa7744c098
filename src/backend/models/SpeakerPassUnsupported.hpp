#pragma once
// The error for a speaker pass that an engine does not offer. Its description names the backend
// and the pass: "the speaker engine <backend id> has no <pass text> level".

#include <string>

#include "backend/models/SpeakerPass.hpp"
#include "platform/errors/KavriError.hpp"

namespace kavri {

class SpeakerPassUnsupported : public KavriError {
  public:
    SpeakerPassUnsupported(SpeakerPass pass, std::string backendID);

    SpeakerPass pass() const noexcept { return pass_; }
    const std::string& backendID() const noexcept { return backendID_; }

    bool operator==(const SpeakerPassUnsupported& other) const {
        return pass_ == other.pass_ && backendID_ == other.backendID_;
    }

  private:
    SpeakerPass pass_;
    std::string backendID_;
};

}  // namespace kavri
