#pragma once
// What a service program does for the phone jobs and phone requests that the transport program
// relays on the operations channel (DesktopOperationAnswers turns the channel's calls into these
// operations). Called on the relay connection's reader thread; replies, progress and completions
// may come from any thread, each reply and completion exactly once. No operation throws.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/jobs/PrivateBetaInferenceServices.hpp"
#include "backend/pairing/PhoneCheckIn.hpp"

namespace kavri {

class DesktopOperationHandling {
  public:
    using Bytes = std::vector<std::uint8_t>;
    // The bytes of one encoded progress descriptor.
    using Progress = std::function<void(const Bytes& descriptor)>;
    // A job's end: the encoded result descriptor, or a phone failure code, or a failure message
    // (or nothing at all, which the channel answers as a worker failure).
    using Reply = std::function<void(std::optional<Bytes> result, std::optional<std::string> code,
                                     std::optional<std::string> message)>;
    using Completion = std::function<void(bool done)>;

    virtual ~DesktopOperationHandling() = default;

    // Runs the job of the encoded job descriptor; returns at once.
    virtual void process(const Bytes& descriptor, Progress progress, Reply reply) = 0;
    // The phone's stop, pause, resume and withdraw of the job with this request identifier;
    // true when the request was taken.
    virtual bool cancel(const std::string& requestID) = 0;
    virtual bool pause(const std::string& requestID) = 0;
    virtual bool resume(const std::string& requestID) = 0;
    virtual bool withdraw(const std::string& requestID) = 0;
    virtual void removeInheritedOpenRouterKey(Completion completion) = 0;
    virtual void forgetPairedPhone(Completion completion) = 0;
    // Does nothing unless the service keeps recording copies.
    virtual void nameArrivingCopy(const PrivateBetaSealedCopyName& name);
    // Completes with false unless the service keeps the phone's check-ins.
    virtual void phoneCheckIn(const PhoneCheckInState& state, Completion completion);

    // Helpers of the handlings: a descriptor's bytes as text and back; a failure message as a
    // reply carries it (cut to at most 256 graphemes); a request identifier as log lines show it
    // (its first eight characters).
    static std::string_view textOf(const Bytes& bytes);
    static Bytes bytesOf(std::string_view text);
    static std::string failureMessage(std::string_view text);
    static std::string shortForm(const std::string& requestID);

  protected:
    DesktopOperationHandling() = default;
    DesktopOperationHandling(const DesktopOperationHandling&) = default;
    DesktopOperationHandling& operator=(const DesktopOperationHandling&) = default;
};

}  // namespace kavri
