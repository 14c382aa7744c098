#pragma once
// The app's side of the inference broker channel: each question is one call to the inference
// program, through a relay client asked for anew on every call (nothing is cached). A reply gets
// nothing for any answer but the expected one and when the program cannot be reached; the
// recording state is sent without reading the answer. Any thread; replies come on the relay
// connection's reader thread, or on the calling thread when no client is given.

#include <functional>
#include <memory>

#include "channels/relay/DesktopInferenceBroker.hpp"
#include "channels/relay/DesktopRelayClient.hpp"

namespace kavri {

class DesktopRelayInferenceBroker final : public DesktopInferenceBroker {
  public:
    // A started relay client of the inference program; none when it cannot be reached now.
    using Connect = std::function<std::shared_ptr<DesktopRelayClient>()>;

    explicit DesktopRelayInferenceBroker(Connect connect);

    void transcriptionBackends(DocumentReply reply) override;
    void selectTranscriptionBackend(const std::string& backendID, FlagReply reply) override;
    void setRecordingActive(bool active) override;
    void computerScore(bool check, DocumentReply reply) override;

  private:
    // Calls method; answer gets the result's value, or none for any other answer or no client.
    void call(const std::string& method, const std::optional<Json>& argument,
              std::function<void(const std::optional<Json>&)> answer);

    const Connect connect_;
};

}  // namespace kavri
