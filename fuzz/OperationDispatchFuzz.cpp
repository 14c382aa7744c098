// Hands arbitrary calls to the serving side of the operations and broker channels: a channel, a
// method (mostly known ones) and arguments of arbitrary shape and types. Every call must be
// answered exactly once, and a refused argument must never reach the handler.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "channels/relay/DesktopChannel.hpp"
#include "channels/relay/DesktopOperationAnswers.hpp"
#include "logging/KavriLog.hpp"

namespace {

using kavri::DesktopChannelAnswer;
using kavri::Json;
using Bytes = std::vector<std::uint8_t>;

// About half of the calls pick from these method names (see the ConsumeBool below), so most inputs
// get past method lookup and reach argument checks and handlers.
constexpr std::array<const char*, 13> methods = {"process",
                                                 "cancel",
                                                 "pause",
                                                 "resume",
                                                 "withdraw",
                                                 "removeInheritedOpenRouterKey",
                                                 "forgetPairedPhone",
                                                 "phoneCheckIn",
                                                 "nameArrivingCopy",
                                                 "transcriptionBackends",
                                                 "selectTranscriptionBackend",
                                                 "setRecordingActive",
                                                 "computerScore"};
// Object keys come from this list half the time, so generated arguments often carry names the
// dispatcher actually reads.
constexpr std::array<const char*, 7> names = {
    "descriptor", "requestId", "state", "manifestSha256", "sequence", "nonce", "ciphertext"};

// Counts what reached it; replies at once with what the input chose.
class CountingHandler : public kavri::DesktopOperationHandling,
                        public kavri::DesktopInferenceBroker {
  public:
    // The flag fixes, for every method, whether the handler answers with success or with failure.
    explicit CountingHandler(bool flag) : flag_(flag) {}

    // Counts itself, calls progress once, then replies once: with the flag the descriptor comes
    // back as the result, otherwise its bytes come back as failure text.
    void process(const Bytes& descriptor, Progress progress, Reply reply) override {
        ++reached;
        progress(descriptor);
        if (flag_) {
            reply(descriptor, std::nullopt, std::nullopt);
        } else {
            reply(std::nullopt, std::nullopt, std::string(descriptor.begin(), descriptor.end()));
        }
    }
    // Each string-taking method only counts the call and returns the flag.
    bool cancel(const std::string&) override { return reach(); }
    bool pause(const std::string&) override { return reach(); }
    bool resume(const std::string&) override { return reach(); }
    bool withdraw(const std::string&) override { return reach(); }
    // The completion is called once, before the method returns, so the answer exists when dispatch
    // comes back.
    void removeInheritedOpenRouterKey(Completion completion) override { completion(reach()); }
    void forgetPairedPhone(Completion completion) override { completion(reach()); }
    // No reply path here; the channel side must answer on its own.
    void nameArrivingCopy(const kavri::PrivateBetaSealedCopyName&) override { reach(); }
    void phoneCheckIn(const kavri::PhoneCheckInState&, Completion completion) override {
        completion(reach());
    }

    // A one-byte document with the flag, an empty optional without it, so both reply shapes reach
    // the channel.
    void transcriptionBackends(DocumentReply reply) override {
        reach();
        reply(flag_ ? std::optional<Bytes>(Bytes{1}) : std::nullopt);
    }
    void selectTranscriptionBackend(const std::string&, FlagReply reply) override {
        reach();
        reply(flag_ ? std::optional<bool>(true) : std::nullopt);
    }
    void setRecordingActive(bool) override { reach(); }
    void computerScore(bool, DocumentReply reply) override {
        reach();
        reply(flag_ ? std::optional<Bytes>(Bytes{2}) : std::nullopt);
    }

    // Handler methods entered. It is read after dispatch, and it must still be 0 when the answer
    // is a refusal or not-implemented.
    int reached = 0;

  private:
    // Shared by every method except process, which counts itself.
    bool reach() {
        ++reached;
        return flag_;
    }
    bool flag_;
};

// Seven shapes. From depth 3 on, the range stops at 5, so no further objects are made. Starting at
// 0, objects can nest at depths 0, 1 and 2, and depth 3 yields only scalars.
Json value(FuzzedDataProvider& input, int depth) {
    switch (input.ConsumeIntegralInRange<int>(0, depth > 2 ? 5 : 6)) {
        case 0:
            return Json(input.ConsumeRandomLengthString(80));
        case 1:
            return Json(input.ConsumeIntegral<std::int64_t>());
        case 2:
            return Json(input.ConsumeBool());
        case 3:
            // Binary values of up to 600 bytes, a JSON type that has no text form.
            return Json::binary(input.ConsumeBytes<std::uint8_t>(
                input.ConsumeIntegralInRange<std::size_t>(0, 600)));
        case 4:
            return Json(input.ConsumeFloatingPoint<double>());
        case 5:
            return Json();
        default: {
            Json map = Json::object();
            // Up to 8 keys; a repeated key overwrites, so the map can hold fewer.
            const int count = input.ConsumeIntegralInRange<int>(0, 8);
            for (int i = 0; i < count; ++i) {
                const std::string key =
                    input.ConsumeBool()
                        ? names[input.ConsumeIntegralInRange<std::size_t>(0, names.size() - 1)]
                        : input.ConsumeRandomLengthString(12);
                map[key] = value(input, depth + 1);
            }
            return map;
        }
    }
}

}  // namespace

// Runs once before any input; the empty sink drops every log line dispatch writes.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavri::KavriLog::setSink([](kavri::KavriLog::Level, const std::string&, const std::string&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // Choice 2 is a random name that usually matches neither channel, so it tests the operations
    // answerer with an unknown channel.
    const int channelChoice = input.ConsumeIntegralInRange<int>(0, 2);
    const std::string channel =
        channelChoice == 0   ? std::string(kavri::DesktopOperationChannel::calls)
        : channelChoice == 1 ? std::string(kavri::DesktopBrokerChannel::calls)
                             : input.ConsumeRandomLengthString(40);
    const std::string method =
        input.ConsumeBool()
            ? methods[input.ConsumeIntegralInRange<std::size_t>(0, methods.size() - 1)]
            : input.ConsumeRandomLengthString(30);
    const bool flag = input.ConsumeBool();
    std::optional<Json> arguments;
    // Arguments are absent in half of the calls. Starting at depth 3 gives a single scalar, while
    // depth 0 allows nested objects.
    if (input.ConsumeBool()) arguments = value(input, input.ConsumeBool() ? 3 : 0);

    auto handler = std::make_shared<CountingHandler>(flag);
    std::vector<DesktopChannelAnswer> answers;
    // Collects answers instead of acting on them, so their count can be checked once dispatch
    // returns.
    const kavri::DesktopRelayHost::Reply reply = [&](DesktopChannelAnswer answer) {
        answers.push_back(std::move(answer));
    };
    // Only the broker channel goes to the static broker answerer; every other name, random ones
    // included, goes to the operations answerer.
    if (channel == kavri::DesktopBrokerChannel::calls) {
        kavri::DesktopOperationAnswers::answerBroker(*handler, method, arguments, reply);
    } else {
        const kavri::DesktopOperationAnswers operations{handler, {}};
        operations.answer(channel, method, arguments, reply);
    }
    // Zero answers or a second answer both fail here.
    if (answers.size() != 1) std::abort();
    const auto& answer = answers.front();
    const bool refused = answer.kind() == DesktopChannelAnswer::Kind::failure &&
                         answer.error()->code() == "operation_invalid";
    // A refused argument must be stopped before any handler method runs.
    if (refused && handler->reached != 0) std::abort();
    if (answer.kind() == DesktopChannelAnswer::Kind::notImplemented && handler->reached != 0)
        std::abort();
    return 0;
}
