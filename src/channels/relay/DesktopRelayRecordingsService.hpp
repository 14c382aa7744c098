#pragma once
// The recordings program's calls over relay, for the app's and the transport program's routers:
// each call goes out on the recordings channel of a client that connect gives (asked on every
// call), and its channel answer comes back as result bytes or a refusal word. What cannot be
// mapped (no client, arguments that are not one JSON object, a failure without a refusal word, a
// result without a JSON text) replies no bytes and no word, which the router answers as
// unavailable. Never throws. Holds no lock and no state besides connect; replies run on the
// relay client's delivery thread, or at once on the calling thread when there is no client or
// the arguments do not read.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "channels/relay/DesktopRecordingsService.hpp"

namespace kavri {

class DesktopRelayClient;

class DesktopRelayRecordingsService final : public DesktopRecordingsService {
  public:
    // A started client of the recordings program, or null when it cannot be reached.
    using Connect = std::function<std::shared_ptr<DesktopRelayClient>()>;

    explicit DesktopRelayRecordingsService(Connect connect);

    // The error codes of the recordings program's router to the refusal words the caller's
    // router turns back into the same errors. Built once on first read (thread-safe).
    static const std::map<std::string, std::string>& refusals();

    void call(const std::string& method, const Bytes& arguments, Reply reply) override;

  private:
    const Connect connect_;
};

}  // namespace kavri
