// Relay speed: a small call round trip against a raw ping-pong of the same frame bytes over a
// socketpair, the same between two processes through the service hosting (against a raw
// ping-pong with another process), and reading one frame holding an object of many keys
// (linear in its size).

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "channels/relay/DesktopFileHandleStream.hpp"
#include "channels/relay/DesktopRelayClient.hpp"
#include "channels/relay/DesktopRelayHost.hpp"
#include "channels/relay/DesktopRelayMessages.hpp"
#include "channels/relay/LinuxServiceHosting.hpp"
#include "platform/json/JsonReader.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/system/UnixSockets.hpp"
#include "platform/testing/ChildProgram.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri {
namespace {

// One answer slot the benchmark thread waits on.
class Slot {
  public:
    void fill() {
        {
            std::lock_guard guard(lock_);
            filled_ = true;
        }
        changed_.notify_one();
    }
    void take() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return filled_; });
        filled_ = false;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool filled_ = false;
};

const Json& callArguments() {
    static const Json arguments = Json::object({{"requestID", std::string(32, 'a')}});
    return arguments;
}

void BM_RelayCallRoundTrip(benchmark::State& state) {
    auto [clientEnd, hostEnd] = UnixSockets::pair();
    auto host = DesktopRelayHost::make(
        DesktopFileHandleStream::overSocket(std::move(hostEnd), "bench.host"));
    auto client = DesktopRelayClient::make(
        DesktopFileHandleStream::overSocket(std::move(clientEnd), "bench.client"));
    std::promise<void> hostEnded;
    host->start(
        [](const std::string&, const std::string&, std::optional<Json> arguments,
           DesktopRelayHost::Reply reply) {
            reply(DesktopChannelAnswer::result(std::move(arguments)));
        },
        {}, {}, [&] { hostEnded.set_value(); });
    client->start();
    Slot slot;
    for (auto _ : state) {
        client->call("dk.ulvmarkhaven.kavri.desktop/operations", "process", callArguments(),
                     [&](DesktopChannelAnswer) { slot.fill(); });
        slot.take();
    }
    client->close();
    hostEnded.get_future().wait();
}
BENCHMARK(BM_RelayCallRoundTrip)->UseRealTime();

// Sends call and reads answer.size() bytes back, once per iteration; then ends the socket.
void pingPong(benchmark::State& state, const FileDescriptor& near,
              const DesktopRelayFrames::Bytes& call, const DesktopRelayFrames::Bytes& answer) {
    std::vector<std::uint8_t> buffer(65'536);
    for (auto _ : state) {
        sendAll(near, call);
        std::size_t got = 0;
        while (got < answer.size()) got += readSome(near, std::span(buffer).subspan(got));
    }
    shutdownBoth(near);
}

void BM_RawFramePingPong(benchmark::State& state) {
    auto [near, far] = UnixSockets::pair();
    const auto call = DesktopRelayFrames::encodeMessage(DesktopRelayMessages::call(
        1, "dk.ulvmarkhaven.kavri.desktop/operations", "process", callArguments()));
    const auto answer = DesktopRelayFrames::encodeMessage(
        DesktopRelayMessages::answer(1, DesktopChannelAnswer::result(callArguments())));
    std::thread echo([&, far = std::move(far)] {
        std::vector<std::uint8_t> buffer(65'536);
        while (true) {
            std::size_t got = 0;
            while (got < call.size()) {
                const std::size_t count = readSome(far, std::span(buffer).subspan(got));
                if (count == 0) return;
                got += count;
            }
            sendAll(far, answer);
        }
    });
    pingPong(state, near, call, answer);
    echo.join();
}
BENCHMARK(BM_RawFramePingPong)->UseRealTime();

// The test programs sit in the build folder: this program's folder or the one above it.
std::filesystem::path testProgram(const std::string& name) {
    const auto folder = ownProgramFolder();
    return std::filesystem::exists(folder / name) ? folder / name : folder.parent_path() / name;
}

// Another process running program, its standard input and error on the given descriptors;
// killed and waited for at the end.
class Peer {
  public:
    Peer(const std::filesystem::path& program, std::vector<std::string> arguments,
         std::vector<std::string> environment, const FileDescriptor& input,
         const FileDescriptor& errors) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input.get(), STDIN_FILENO);
        if (errors) posix_spawn_file_actions_adddup2(&actions, errors.get(), STDERR_FILENO);
        arguments.insert(arguments.begin(), program.string());
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) !=
            0) {
            pid_ = 0;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Peer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = 0;
};

// Reads from until a line holding text has arrived (or the stream ends).
void waitForText(const FileDescriptor& from, const std::string& text) {
    std::string seen;
    std::vector<std::uint8_t> buffer(4096);
    while (seen.find(text) == std::string::npos) {
        const std::size_t count = readSome(from, buffer);
        if (count == 0) return;
        seen.append(buffer.begin(), buffer.begin() + static_cast<long>(count));
    }
}

// The cloud program (a copy of the test service) in another process, reached as a listed peer:
// this program is "kavri-transport" in the scratch program folder.
void BM_HostingCallRoundTrip(benchmark::State& state) {
    testing::ScratchFolder programs;
    testing::ScratchFolder runtime;
    std::filesystem::copy_file(testProgram("kavri-test-service"), programs / "kavri-cloud");
    std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"),
                                    programs / "kavri-transport");
    auto [input, unused] = makePipe();
    auto [errorsRead, errorsWrite] = makePipe();
    const Peer service(
        programs / "kavri-cloud", {},
        testing::ChildProgram::environmentWith({{"XDG_RUNTIME_DIR", runtime.path().string()}}),
        input, errorsWrite);
    errorsWrite.reset();
    waitForText(errorsRead, "serves its");
    LinuxServiceHosting hosting(runtime / "kavri", programs.path());
    const auto client = hosting.connect("kavri-cloud");
    if (!service.started() || !client) {
        state.SkipWithError("the test service cannot be reached");
        return;
    }
    Slot slot;
    for (auto _ : state) {
        client->call("test", "whoAmI", callArguments(), [&](DesktopChannelAnswer) { slot.fill(); });
        slot.take();
    }
    client->close();
}
BENCHMARK(BM_HostingCallRoundTrip)->UseRealTime();

// The same frame bytes between this process and another over a socketpair, nothing else.
void BM_RawProcessPingPong(benchmark::State& state) {
    const auto call = DesktopRelayFrames::encodeMessage(
        DesktopRelayMessages::call(1, "test", "whoAmI", callArguments()));
    const auto answer = DesktopRelayFrames::encodeMessage(
        DesktopRelayMessages::answer(1, DesktopChannelAnswer::result(Json("kavri-transport"))));
    auto [near, far] = UnixSockets::pair();
    const Peer echo(testProgram("kavri-test-client"),
                    {"pong", std::to_string(call.size()), std::to_string(answer.size())},
                    testing::ChildProgram::environmentWith({}), far, FileDescriptor());
    far.reset();
    if (!echo.started()) {
        state.SkipWithError("the test client cannot be started");
        return;
    }
    pingPong(state, near, call, answer);
}
BENCHMARK(BM_RawProcessPingPong)->UseRealTime();

void BM_ReadObjectOfManyKeys(benchmark::State& state) {
    std::string text = "{";
    for (int i = 0; i < state.range(0); ++i) {
        if (i > 0) text += ',';
        text += '"' + std::to_string(i) + "\":" + std::to_string(i % 7);
    }
    text += '}';
    for (auto _ : state) benchmark::DoNotOptimize(JsonReader::plain(text, 2));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadObjectOfManyKeys)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavri
