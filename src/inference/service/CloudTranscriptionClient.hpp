#pragma once
// The cloud engines' transport in the inference program: each body goes to the cloud program,
// which holds the OpenRouter key and the order in which every program's OpenRouter steps take
// their turn. While a request waits behind another program's step the job is held paused (by
// the cloud line) so its reply time does not run; time paused by any holder does not count
// toward the reply time-out. When no usable reply comes, the request is cancelled at the cloud
// program. Keeps no state between requests; every member may be called from any thread but the
// one the calls' replies arrive on, and blocks its caller. Log lines have the area "cloud".

#include <memory>
#include <string>

#include "inference/engines/OpenRouterEngines.hpp"
#include "inference/service/CloudTranscriptionCalls.hpp"

namespace kavri {

class CloudTranscriptionClient final : public OpenRouterTranscriptionTransport {
  public:
    // The reply time-out the inference program gives its client, and one for notes requests.
    static constexpr double transcriptionReplySeconds = 75;
    static constexpr double notesReplySeconds = 185;

    // replyTimeout: the longest unpaused time send waits for a reply, in seconds.
    CloudTranscriptionClient(std::shared_ptr<CloudTranscriptionCalls> calls, double replyTimeout);

    // Whether the cloud program holds a key; false when it does not answer within 5 seconds.
    bool keyStored() override;
    // Sends the body under a fresh request id and answers the HTTP reply as it came, whatever
    // its status. Throws OpenRouterTranscriptionError: cancelled when the token is cancelled
    // before sending (nothing sent) or by the end of the wait; keyMissing or requestRefused as
    // the cloud program said (not cancelled there); requestFailed for any other failure or no
    // reply in time, after cancelling the request at the cloud program (at most 5 s). The
    // token is left without this request's cloud-line hold.
    OpenRouterTranscriptionResponse send(
        const std::string& requestBody,
        const std::shared_ptr<TranscriptionCancellation>& cancellation) override;

  private:
    const std::shared_ptr<CloudTranscriptionCalls> calls_;
    const double replyTimeout_;
};

}  // namespace kavri
