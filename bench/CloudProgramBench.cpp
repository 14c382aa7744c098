// The cloud program's cost on a 1 MB request: one "send" through the program (relay to it, its
// checks and turn line, its HTTP POST to a loopback stand-in of the service, the answer back)
// against what it cannot avoid: a plain relay call carrying the same bytes to a program that
// answers at once, plus a direct libcurl POST of them to the same stand-in. The goal is at most
// 1.3 times the sum.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "channels/relay/DesktopChannelAnswer.hpp"
#include "channels/relay/DesktopRelayClient.hpp"
#include "channels/relay/LinuxServiceHosting.hpp"
#include "inference/service/DesktopRelayCloudCalls.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/testing/ChildProgram.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "programs/testing/LoopbackHttpServer.hpp"

namespace kavri::cloudprogrambench {
namespace {

constexpr std::size_t bodyBytes = 1'000'000;
const std::string key = "sk-or-v1-bench-0123456789abcdef";

// A chat request body of exactly bodyBytes.
const std::string& body() {
    static const std::string text = [] {
        const std::string head = R"({"messages":[{"content":")";
        const std::string tail = R"(","role":"user"}],"model":"m"})";
        return head + std::string(bodyBytes - head.size() - tail.size(), 'x') + tail;
    }();
    return text;
}

// The service's stand-in: takes the body and answers a few bytes at once.
class StandIn {
  public:
    StandIn()
        : server_([](httplib::Server& server) {
              server.Post(".*", [](const httplib::Request&, httplib::Response& response) {
                  response.set_content(R"({"choices":[]})", "application/json");
              });
              // Headers and body leave in separate writes: without this, each answer waits out
              // the client's delayed acknowledgement.
              server.set_tcp_nodelay(true);
              server.set_keep_alive_max_count(1'000'000);
          }) {}
    std::string base() const { return server_.address() + "/api/v1"; }

  private:
    testing::LoopbackHttpServer server_;
};

// The programs sit in the build folder: this program's folder or the one above it.
std::filesystem::path builtProgram(const std::string& name) {
    const auto folder = ownProgramFolder();
    return std::filesystem::exists(folder / name) ? folder / name : folder.parent_path() / name;
}

// A program in another process, standard streams left alone; killed at the end.
class Process {
  public:
    Process(const std::filesystem::path& program, std::vector<std::string> environment) {
        std::string path = program.string();
        char* arguments[] = {path.data(), nullptr};
        std::vector<char*> envp;
        for (auto& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, arguments, envp.data()) != 0)
            pid_ = 0;
    }
    ~Process() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = 0;
};

// A scratch program folder with this benchmark as peerName and a program as "kavri-cloud",
// started and connected to.
class CloudPeer {
  public:
    CloudPeer(const std::string& cloudProgram, const std::string& peerName,
              const std::string& base) {
        std::filesystem::copy_file(builtProgram(cloudProgram), programs_ / "kavri-cloud");
        std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"),
                                        programs_ / peerName);
        // Replaced, not added: a program reads the first of two same-named variables, so a
        // desktop session's own runtime and data folders would win.
        const auto environment = testing::ChildProgram::environmentWith({
            {"XDG_RUNTIME_DIR", scratch_.path().string()},
            {"XDG_DATA_HOME", (scratch_ / "data").string()},
            {"KAVRI_PARENT_PID", std::to_string(::getpid())},
            {"KAVRI_TEST_CLOUD_BASE", base},
        });
        process_ = std::make_unique<Process>(programs_ / "kavri-cloud", environment);
        LinuxServiceHosting hosting(scratch_ / "kavri", programs_.path());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!(client_ = hosting.connect("kavri-cloud")) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~CloudPeer() {
        if (client_) client_->close();
    }
    const std::shared_ptr<DesktopRelayClient>& client() const { return client_; }

  private:
    testing::ScratchFolder programs_;
    testing::ScratchFolder scratch_;
    std::unique_ptr<Process> process_;
    std::shared_ptr<DesktopRelayClient> client_;
};

void BM_CloudProgramSend1MB(benchmark::State& state) {
    const StandIn standIn;
    const CloudPeer cloud("kavri-cloud", "kavri-inference", standIn.base());
    if (!cloud.client()) {
        state.SkipWithError("the cloud program cannot be reached");
        return;
    }
    DesktopRelayCloudCalls calls([&] { return cloud.client(); });
    if (!calls.storeKeyNow(key)) {
        state.SkipWithError("the cloud program stores no key");
        return;
    }
    std::int64_t count = 0;
    for (auto _ : state) {
        std::promise<CloudTranscriptionCalls::SendResult> result;
        calls.send(
            "B" + std::to_string(++count), body(),
            [&](CloudTranscriptionCalls::SendResult reply) { result.set_value(std::move(reply)); });
        const auto reply = result.get_future().get();
        const auto* response = std::get_if<OpenRouterTranscriptionResponse>(&reply);
        if (!response || response->status != 200) {
            state.SkipWithError("the send failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bodyBytes));
}
BENCHMARK(BM_CloudProgramSend1MB)->UseRealTime()->Unit(benchmark::kMillisecond);

std::size_t keepAnswer(char* data, std::size_t size, std::size_t count, void* context) {
    static_cast<std::string*>(context)->append(data, size * count);
    return size * count;
}

// A libcurl handle posting the body the way the program does, to the stand-in.
class DirectPost {
  public:
    explicit DirectPost(const std::string& base) : url_(base + "/chat/completions") {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        curl_ = curl_easy_init();
        headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + key).c_str());
        headers_ = curl_slist_append(headers_, "Content-Type: application/json");
        headers_ = curl_slist_append(headers_, "Expect:");
    }
    ~DirectPost() {
        curl_slist_free_all(headers_);
        if (curl_ != nullptr) curl_easy_cleanup(curl_);
    }
    // Whether the stand-in answered 200.
    bool post() {
        std::string answer;
        curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl_, CURLOPT_POST, 1L);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body().data());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body().size()));
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, keepAnswer);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer);
        long status = 0;
        return curl_ != nullptr && curl_easy_perform(curl_) == CURLE_OK &&
               curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
               status == 200;
    }

  private:
    const std::string url_;
    CURL* curl_ = nullptr;
    curl_slist* headers_ = nullptr;
};

// A relay call carrying the body to a program that answers at once (the test service under the
// cloud program's name).
class PlainRelay {
  public:
    explicit PlainRelay(const std::string& base)
        : echo_("kavri-test-service", "kavri-transport", base),
          arguments_{{"requestID", "B"},
                     {"body",
                      Json::binary(Json::binary_t::container_type(body().begin(), body().end()))}} {
    }
    bool reachable() const { return echo_.client() != nullptr; }
    void call() {
        std::promise<void> answered;
        echo_.client()->call("dk.ulvmarkhaven.kavri.desktop/cloud_service", "send", arguments_,
                             [&](DesktopChannelAnswer) { answered.set_value(); });
        answered.get_future().wait();
    }

  private:
    CloudPeer echo_;
    Json arguments_;
};

// What the program cannot avoid: the relay call of the same bytes, then the same POST straight
// from here.
void BM_RelayCallPlusDirectPost1MB(benchmark::State& state) {
    const StandIn standIn;
    PlainRelay relay(standIn.base());
    DirectPost direct(standIn.base());
    if (!relay.reachable()) {
        state.SkipWithError("the test service cannot be reached");
        return;
    }
    for (auto _ : state) {
        relay.call();
        if (!direct.post()) {
            state.SkipWithError("the direct POST failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bodyBytes));
}
BENCHMARK(BM_RelayCallPlusDirectPost1MB)->UseRealTime()->Unit(benchmark::kMillisecond);

// The two parts of the baseline alone.
void BM_PlainRelayCall1MB(benchmark::State& state) {
    const StandIn standIn;
    PlainRelay relay(standIn.base());
    if (!relay.reachable()) {
        state.SkipWithError("the test service cannot be reached");
        return;
    }
    for (auto _ : state) relay.call();
}
BENCHMARK(BM_PlainRelayCall1MB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DirectPost1MB(benchmark::State& state) {
    const StandIn standIn;
    DirectPost direct(standIn.base());
    for (auto _ : state) {
        if (!direct.post()) {
            state.SkipWithError("the direct POST failed");
            break;
        }
    }
}
BENCHMARK(BM_DirectPost1MB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavri::cloudprogrambench
