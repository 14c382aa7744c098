/*
 * Turns relay calls into operation and broker requests. answer() checks the channel and reads
 * typed arguments through Arguments, which throws InvalidArgument on a missing or mistyped one. It
 * then hands the work to the handler with a reply adapter, and any InvalidArgument becomes an
 * "operation_invalid" failure. answerBroker() does the same for the broker channel, mapping an
 * absent broker value to the router's unavailable error. The two start() overloads install these
 * as a host's call handler; the second sends the broker channel to answerBroker() first.
 */
#include "channels/relay/DesktopOperationAnswers.hpp"

#include <limits>
#include <utility>

#include "channels/desktop/DesktopChannelRouter.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "platform/errors/KavriError.hpp"

namespace kavri {
namespace {

using Bytes = DesktopOperationHandling::Bytes;

// A missing or mistyped argument; answered as "operation_invalid".
struct InvalidArgument {};

DesktopChannelAnswer invalid() {
    return DesktopChannelAnswer::failure(DesktopChannelError("operation_invalid"));
}

Json bytesValue(const Bytes& bytes) {
    return Json::binary(bytes);
}

class Arguments {
  public:
    // Anything but a map counts as an empty one.
    explicit Arguments(const std::optional<Json>& arguments) {
        // Anything else leaves the empty object, so every lookup throws InvalidArgument.
        if (arguments && arguments->is_object()) map_ = *arguments;
    }
    const Json& at(const char* name) const {
        const auto found = map_.find(name);
        if (found == map_.end()) throw InvalidArgument{};
        return *found;
    }
    std::string text(const char* name) const {
        const Json& value = at(name);
        if (!value.is_string()) throw InvalidArgument{};
        return value.get<std::string>();
    }
    Bytes bytes(const char* name) const {
        const Json& value = at(name);
        if (!value.is_binary()) throw InvalidArgument{};
        const auto& binary = value.get_binary();
        return Bytes(binary.begin(), binary.end());
    }
    std::int64_t integer(const char* name) const {
        const Json& value = at(name);
        // Checked first because is_number_integer() is also true for unsigned values; an unsigned
        // value above the int64 maximum, such as 9223372036854775808, is refused rather than
        // wrapped to a negative number.
        if (value.is_number_unsigned()) {
            const auto number = value.get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                throw InvalidArgument{};
            return static_cast<std::int64_t>(number);
        }
        if (!value.is_number_integer()) throw InvalidArgument{};
        return value.get<std::int64_t>();
    }

  private:
    Json map_ = Json::object();
};

DesktopOperationHandling::Completion answerFlag(const DesktopRelayHost::Reply& reply) {
    // Turns a handler's completion flag into a result answer of true or false.
    return [reply](bool done) { reply(DesktopChannelAnswer::result(Json(done))); };
}

DesktopOperationHandling::Reply answerJob(const DesktopRelayHost::Reply& reply) {
    return [reply](std::optional<Bytes> result, std::optional<std::string> code,
                   std::optional<std::string> message) {
        // Bytes mean success, answered as a binary value.
        if (result) {
            reply(DesktopChannelAnswer::result(bytesValue(*result)));
            return;
        }
        // Otherwise a failure, whose code falls back to "worker_failed" when the handler gave
        // none.
        reply(DesktopChannelAnswer::failure(
            DesktopChannelError(code.value_or("worker_failed"), std::move(message))));
    };
}

PhoneCheckInState checkInState(const Bytes& bytes) {
    // Only a KavriError from parsing becomes operation_invalid; any other exception leaves this
    // function.
    try {
        return PhoneCheckInState::fromJSON(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const KavriError&) {
        throw InvalidArgument{};
    }
}

}  // namespace

void DesktopOperationAnswers::answer(const std::string& channel, const std::string& method,
                                     const std::optional<Json>& arguments,
                                     const DesktopRelayHost::Reply& reply) const {
    // Anything but the calls channel is answered as not implemented.
    if (channel != DesktopOperationChannel::calls) {
        reply(DesktopChannelAnswer::notImplemented());
        return;
    }
    try {
        // Each branch reads its arguments before calling the handler, and any lookup may throw
        // InvalidArgument, caught at the end; a bad argument therefore means the handler is never
        // called.
        const Arguments given(arguments);
        if (method == "process") {
            const Bytes descriptor = given.bytes("descriptor");
            // Progress callbacks hold the host weakly: progress sent after the host is gone is
            // dropped, and the handler does not keep the host alive.
            std::weak_ptr<DesktopRelayHost> weakHost = host;
            handler->process(
                descriptor,
                [weakHost](const Bytes& progress) {
                    if (auto live = weakHost.lock()) {
                        live->emit(bytesValue(progress),
                                   std::string(DesktopOperationChannel::progress));
                    }
                },
                answerJob(reply));
        } else if (method == "cancel") {
            // cancel, pause, resume and withdraw answer at once with the handler's bool.
            reply(DesktopChannelAnswer::result(Json(handler->cancel(given.text("requestId")))));
        } else if (method == "pause") {
            reply(DesktopChannelAnswer::result(Json(handler->pause(given.text("requestId")))));
        } else if (method == "resume") {
            reply(DesktopChannelAnswer::result(Json(handler->resume(given.text("requestId")))));
        } else if (method == "withdraw") {
            reply(DesktopChannelAnswer::result(Json(handler->withdraw(given.text("requestId")))));
        } else if (method == "removeInheritedOpenRouterKey") {
            handler->removeInheritedOpenRouterKey(answerFlag(reply));
        } else if (method == "forgetPairedPhone") {
            handler->forgetPairedPhone(answerFlag(reply));
        } else if (method == "phoneCheckIn") {
            handler->phoneCheckIn(checkInState(given.bytes("state")), answerFlag(reply));
        } else if (method == "nameArrivingCopy") {
            // All five fields are read before the handler runs, so one bad field leaves the
            // handler uncalled.
            PrivateBetaSealedCopyName name{given.text("requestId"), given.text("manifestSha256"),
                                           given.integer("sequence"), given.bytes("nonce"),
                                           given.bytes("ciphertext")};
            handler->nameArrivingCopy(name);
            // Answers true at once; nameArrivingCopy gives nothing back.
            reply(DesktopChannelAnswer::result(Json(true)));
        } else {
            reply(DesktopChannelAnswer::notImplemented());
        }
    } catch (const InvalidArgument&) {
        reply(invalid());
    }
}

void DesktopOperationAnswers::answerBroker(DesktopInferenceBroker& broker,
                                           const std::string& method,
                                           const std::optional<Json>& argument,
                                           const DesktopRelayHost::Reply& reply) {
    // Each absent broker value becomes the router's unavailable error.
    const auto unavailable = [] {
        return DesktopChannelAnswer::failure(DesktopChannelRouter::unavailable());
    };
    const auto document = [reply, unavailable](std::optional<Bytes> bytes) {
        reply(bytes ? DesktopChannelAnswer::result(bytesValue(*bytes)) : unavailable());
    };
    if (method == "transcriptionBackends") {
        broker.transcriptionBackends(document);
    } else if (method == "selectTranscriptionBackend") {
        // Here the argument is the bare value, not a map of named arguments.
        if (!argument || !argument->is_string()) return reply(invalid());
        broker.selectTranscriptionBackend(
            argument->get<std::string>(), [reply, unavailable](std::optional<bool> chosen) {
                reply(chosen ? DesktopChannelAnswer::result(Json(*chosen)) : unavailable());
            });
    } else if (method == "setRecordingActive") {
        if (!argument || !argument->is_boolean()) return reply(invalid());
        broker.setRecordingActive(argument->get<bool>());
        // The broker gives no reply for this method, so the answer is true at once.
        reply(DesktopChannelAnswer::result(Json(true)));
    } else if (method == "computerScore") {
        if (!argument || !argument->is_boolean()) return reply(invalid());
        broker.computerScore(argument->get<bool>(), document);
    } else {
        reply(DesktopChannelAnswer::notImplemented());
    }
}

void DesktopOperationAnswers::start(const std::shared_ptr<DesktopRelayHost>& host,
                                    std::shared_ptr<DesktopOperationHandling> operations,
                                    std::function<void()> onEnd) {
    // Copied into the handler, so it lives as long as the host keeps that handler.
    const DesktopOperationAnswers answers{std::move(operations), host};
    host->start(
        [answers](const std::string& channel, const std::string& method,
                  std::optional<Json> arguments, DesktopRelayHost::Reply reply) {
            answers.answer(channel, method, arguments, reply);
        },
        {}, {}, std::move(onEnd));
}

void DesktopOperationAnswers::start(const std::shared_ptr<DesktopRelayHost>& host,
                                    std::shared_ptr<DesktopOperationHandling> operations,
                                    std::shared_ptr<DesktopInferenceBroker> broker,
                                    std::function<void()> onEnd) {
    const DesktopOperationAnswers answers{std::move(operations), host};
    host->start(
        [answers, broker](const std::string& channel, const std::string& method,
                          std::optional<Json> arguments, DesktopRelayHost::Reply reply) {
            // Broker calls go to answerBroker(); everything else, unknown channels included, goes
            // to answer().
            if (channel == DesktopBrokerChannel::calls) {
                answerBroker(*broker, method, arguments, reply);
            } else {
                answers.answer(channel, method, arguments, reply);
            }
        },
        {}, {}, std::move(onEnd));
}

}  // namespace kavri
