// A client program for the hosting tests, run under a program's name:
//   call <service>   connects to the service and calls it once; prints the answer (the name
//                    the service verified for this program), "refused" when the call fails,
//                    or "unreachable" when no connection is made; exits 0, 4 or 3.
//   start <program>  starts the program as its starter would and prints its pid; ends when
//                    its standard input ends, leaving the program running.
//   pong <in> <out>  on the socket that is its standard input: reads <in> bytes, answers with
//                    <out> bytes, again and again until the socket ends (a benchmark's raw
//                    ping-pong).
//   relay <service>  connects to the service, prints "connected" as a JSON text (or
//                    "unreachable" and exits 3), then runs the script lines of its standard
//                    input, one JSON object each:
//                      {"tag", "call": channel, "method", "arguments"}: calls; prints the answer
//                        as {"tag", "result"} | {"tag", "error"} | {"tag", "notImplemented":true}
//                      {"listen": channel, "arguments"}: prints each event as {"channel",
//                        "event"} | {"channel", "error"} | {"channel", "end":true}
//                    Values in the relay value encoding both ways; one printed line each. Exits
//                    0 once its standard input has ended and every call has been answered.
//   inference [<code> | hold <file>]  run as "kavri-inference": serves the operations channel
//                    as the inference program does (its job handling, the computer's stored
//                    keys, real sealed results), with a stand-in engine that reports a line of
//                    speech at 1 of 3 units, then again at 2 of 3, and answers it; with a phone
//                    failure code, every run fails with that code; with hold, each run reports
//                    its second step and answers only once the file exists (or its
//                    cancellation, or a minute, ends the wait). Each ask to forget the paired
//                    phone is logged ("asked to forget the paired phone").

#include <spawn.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestProgramLog.hpp"
#include "backend/host/CompanionFileSecretStore.hpp"
#include "backend/jobs/PrivateBetaInferenceFailure.hpp"
#include "backend/models/ActiveBackendStore.hpp"
#include "backend/models/EngineRegistry.hpp"
#include "backend/protocol/P256OperationCredentials.hpp"
#include "channels/relay/DesktopHeldConnections.hpp"
#include "channels/relay/DesktopOperationAnswers.hpp"
#include "channels/relay/DesktopProgramServing.hpp"
#include "channels/relay/DesktopRelayMessages.hpp"
#include "channels/relay/DesktopRelayValues.hpp"
#include "channels/relay/DesktopServicePeers.hpp"
#include "channels/relay/DesktopServiceStartUp.hpp"
#include "channels/relay/LinuxServiceHosting.hpp"
#include "inference/service/DesktopInferenceJobs.hpp"
#include "platform/system/OperatingSystem.hpp"
#include "platform/system/ParentWatch.hpp"
#include "platform/system/ProcessLife.hpp"
#include "platform/system/StreamDescriptors.hpp"

extern char** environ;

using namespace kavri;

namespace {

[[noreturn]] void call(const std::string& service) {
    const auto client = LinuxServiceHosting::standard()->connect(service);
    if (!client) {
        std::puts("unreachable");
        endProcessNow(3);
    }
    std::promise<DesktopChannelAnswer> answer;
    client->call("test", "whoAmI", std::nullopt,
                 [&](DesktopChannelAnswer reply) { answer.set_value(std::move(reply)); });
    const auto reply = answer.get_future().get();
    if (!reply.value() || !reply.value()->is_string()) {
        std::puts("refused");
        endProcessNow(4);
    }
    std::puts(reply.value()->get<std::string>().c_str());
    endProcessNow(0);
}

[[noreturn]] void start(const std::string& program) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "KAVRI_PARENT_PID=", 17) != 0) environment.emplace_back(*entry);
    }
    environment.push_back(std::string(ParentWatch::starterVariable) + "=" +
                          std::to_string(::getpid()));
    std::vector<char*> variables;
    for (auto& entry : environment) variables.push_back(entry.data());
    variables.push_back(nullptr);
    std::string path = program;
    char* arguments[] = {path.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, arguments, variables.data()) != 0) {
        endProcessNow(5);
    }
    std::printf("%d\n", static_cast<int>(pid));
    std::fflush(stdout);
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    endProcessNow(0);
}

[[noreturn]] void pong(std::size_t requestSize, std::size_t replySize) {
    const FileDescriptor socket(STDIN_FILENO);
    std::vector<std::uint8_t> request(requestSize);
    const std::vector<std::uint8_t> reply(replySize, 'x');
    while (true) {
        for (std::size_t got = 0; got < requestSize;) {
            const std::size_t count = readSome(socket, std::span(request).subspan(got));
            if (count == 0) endProcessNow(0);
            got += count;
        }
        sendAll(socket, reply);
    }
}

// One printed line at a time, from any thread.
void printLine(const Json& line) {
    static std::mutex lock;
    const std::lock_guard guard(lock);
    std::puts(line.dump().c_str());
    std::fflush(stdout);
}

// The calls not answered yet.
struct Outstanding {
    std::mutex lock;
    std::condition_variable answered;
    int calls = 0;
};

void runScriptLine(DesktopRelayClient& client, const Json& line, Outstanding& outstanding) {
    const auto arguments = DesktopRelayValues::decode(line.value("arguments", Json()));
    if (line.contains("call")) {
        const Json tag = line.value("tag", Json());
        {
            const std::lock_guard guard(outstanding.lock);
            ++outstanding.calls;
        }
        client.call(line.at("call").get<std::string>(), line.at("method").get<std::string>(),
                    arguments, [tag, &outstanding](DesktopChannelAnswer answer) {
                        // The relay's own answer message, the call's tag in place of its id.
                        Json printed = DesktopRelayMessages::answer(0, answer);
                        printed.erase("id");
                        printed["tag"] = tag;
                        printLine(printed);
                        const std::lock_guard guard(outstanding.lock);
                        --outstanding.calls;
                        outstanding.answered.notify_all();
                    });
    } else if (line.contains("listen")) {
        const auto channel = line.at("listen").get<std::string>();
        client.listen(channel, arguments, [channel](DesktopRelayClient::StreamEvent event) {
            switch (event.kind()) {
                case DesktopRelayClient::StreamEvent::Kind::event:
                    return printLine(DesktopRelayMessages::event(channel, event.value()));
                case DesktopRelayClient::StreamEvent::Kind::error:
                    return printLine(DesktopRelayMessages::errorEvent(channel, *event.failure()));
                case DesktopRelayClient::StreamEvent::Kind::end:
                    return printLine(DesktopRelayMessages::end(channel));
            }
        });
    }
}

[[noreturn]] void relay(const std::string& service) {
    const auto client = LinuxServiceHosting::standard()->connect(service);
    if (!client) {
        printLine("unreachable");
        endProcessNow(3);
    }
    printLine("connected");
    static Outstanding outstanding;
    std::string line;
    while (std::getline(std::cin, line)) {
        try {
            runScriptLine(*client, Json::parse(line), outstanding);
        } catch (const std::exception& error) {
            KavriLog::error("test", "script line not run", error);
        }
    }
    std::unique_lock guard(outstanding.lock);
    outstanding.answered.wait(guard, [] { return outstanding.calls == 0; });
    endProcessNow(0);
}

// The stand-in engine: two reports of its steps with a line of speech, then the transcript; or the
// failure of a phone code.
struct StandInRuns {
    std::optional<PrivateBetaOperationFailureCode> failure;
    std::optional<std::string> gate;  // the file whose existence lets a run answer
};

class StandInEngine final : public TranscriptionEngine {
  public:
    explicit StandInEngine(StandInRuns runs) : runs_(std::move(runs)) {}
    TranscriptProvenance provenance() const override { return own_; }
    TranscriptionEngineAvailability availability() const override {
        return TranscriptionEngineAvailability::installed;
    }
    TranscriptProvenance silentProvenance() const override { return own_; }
    TranscriptionEngineResult transcribe(std::span<const std::uint8_t>, std::string_view,
                                         const std::shared_ptr<TranscriptionCancellation>& token,
                                         const EngineProgressCallback& progress) override {
        if (runs_.failure) throw *PrivateBetaInferenceFailure::of(*runs_.failure);
        const PrivateBetaTranscriptSegment line(0, 400, "Hej", {});
        progress(*EngineProgress::make(1, 3, {line}));
        // Another process opens the gate: its file is looked for now and then.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (runs_.gate && !std::filesystem::exists(*runs_.gate) && !token->isCancelled() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!token->isCancelled()) progress(*EngineProgress::make(2, 3, {}));
        return {.segments = {line},
                .provenance = own_,
                .device = std::nullopt,
                .module = "bundled",
                .languageRuns = {}};
    }

  private:
    StandInRuns runs_;
    TranscriptProvenance own_{"local:parakeet", "stand-in", "identity", std::string(64, 'a')};
};

// The stand-in service's job handling, which logs each ask to forget the paired phone.
class NotedForgetting final : public DesktopOperationHandling {
  public:
    explicit NotedForgetting(std::shared_ptr<DesktopOperationHandling> jobs)
        : jobs_(std::move(jobs)) {}
    void process(const Bytes& descriptor, Progress progress, Reply reply) override {
        jobs_->process(descriptor, std::move(progress), std::move(reply));
    }
    bool cancel(const std::string& requestID) override { return jobs_->cancel(requestID); }
    bool pause(const std::string& requestID) override { return jobs_->pause(requestID); }
    bool resume(const std::string& requestID) override { return jobs_->resume(requestID); }
    bool withdraw(const std::string& requestID) override { return jobs_->withdraw(requestID); }
    void removeInheritedOpenRouterKey(Completion completion) override {
        jobs_->removeInheritedOpenRouterKey(std::move(completion));
    }
    void forgetPairedPhone(Completion completion) override {
        KavriLog::info("test", "asked to forget the paired phone");
        jobs_->forgetPairedPhone(std::move(completion));
    }
    void nameArrivingCopy(const PrivateBetaSealedCopyName& name) override {
        jobs_->nameArrivingCopy(name);
    }
    void phoneCheckIn(const PhoneCheckInState& state, Completion completion) override {
        jobs_->phoneCheckIn(state, std::move(completion));
    }

  private:
    const std::shared_ptr<DesktopOperationHandling> jobs_;
};

[[noreturn]] void inference(StandInRuns runs) {
    const std::string name = OperatingSystem::executableName().value_or("unknown");
    const auto engine = std::make_shared<StandInEngine>(std::move(runs));
    const auto jobs = std::make_shared<NotedForgetting>(DesktopInferenceJobs::make(
        DesktopServiceStartUp::layout,
        [] {
            CompanionFileSecretStore keys(
                CompanionFileSecretStore::standardFolder(DesktopServiceStartUp::layout().root));
            return DesktopInferenceJobs::Credentials::of(P256OperationCredentials::load(keys));
        },
        [engine](const CompanionApplicationSupportLayout& layout) {
            EngineRegistry<TranscriptionEngine> engines(
                "local:parakeet", std::nullopt, nullptr,
                {{"local:parakeet", [engine] { return engine; }}});
            return LocalStageRunner(std::move(engines),
                                    ActiveBackendStore(layout.state, EngineStage::transcription),
                                    nullptr, std::nullopt);
        },
        [](DesktopOperationHandling::Completion completion) { completion(false); }, std::nullopt,
        nullptr, std::nullopt));
    const auto held = std::make_shared<DesktopHeldConnections<DesktopRelayHost>>();
    const auto hosting = LinuxServiceHosting::standard();
    DesktopProgramServing::serve(
        name, "endpoint " + name + ".sock",
        [&] {
            return hosting->listen(
                name, DesktopServicePeers::served(name),
                [jobs, held](std::shared_ptr<DesktopRelayByteStream> stream, const std::string&) {
                    const auto host = DesktopRelayHost::make(std::move(stream));
                    held->hold(host);
                    std::weak_ptr<DesktopRelayHost> weak = host;
                    DesktopOperationAnswers::start(host, jobs, [held, weak] {
                        if (const auto ended = weak.lock()) held->drop(ended);
                    });
                });
        },
        DesktopServiceStartUp::watchStarter);
    endProcessNow(1);
}

}  // namespace

int main(int argc, char** argv) {
    logToStandardError();
    if (argc == 3 && std::strcmp(argv[1], "call") == 0) call(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "start") == 0) start(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "relay") == 0) relay(argv[2]);
    if (argc >= 2 && std::strcmp(argv[1], "inference") == 0) {
        if (argc == 2) inference({});
        if (argc == 4 && std::strcmp(argv[2], "hold") == 0) inference({std::nullopt, argv[3]});
        if (const auto failure = PrivateBetaInferenceFailure::ofWireCode(argv[2]);
            failure && argc == 3)
            inference({failure->code(), std::nullopt});
    }
    if (argc == 4 && std::strcmp(argv[1], "pong") == 0) {
        pong(std::stoul(argv[2]), std::stoul(argv[3]));
    }
    std::fputs(
        "usage: call <service> | start <program> | pong <in> <out> | relay <service> | "
        "inference [<code> | hold <file>]\n",
        stderr);
    return 2;
}
