#pragma once
// The inference program's broker, called by the channel router for the app. Every reply is
// called once, on any thread; an absent value means no usable answer. No operation throws.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavri {

class DesktopInferenceBroker {
  public:
    using FlagReply = std::function<void(std::optional<bool>)>;
    // The bytes of a JSON document.
    using DocumentReply = std::function<void(std::optional<std::vector<std::uint8_t>>)>;

    virtual ~DesktopInferenceBroker() = default;
    // The document describing the transcription backends.
    virtual void transcriptionBackends(DocumentReply reply) = 0;
    virtual void selectTranscriptionBackend(const std::string& backendID, FlagReply reply) = 0;
    // Whether a recording runs on the computer; no reply.
    virtual void setRecordingActive(bool active) = 0;
    // The document with the computer score; check: check the computer again.
    virtual void computerScore(bool check, DocumentReply reply) = 0;
};

}  // namespace kavri
