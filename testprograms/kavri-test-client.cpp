// A client program for the hosting tests, run under a program's name:
//   call <service>   connects to the service and calls it once; prints the answer (the name
//                    the service verified for this program), "refused" when the call fails,
//                    or "unreachable" when no connection is made; exits 0, 4 or 3.
//   start <program>  starts the program as its starter would and prints its pid; ends when
//                    its standard input ends, leaving the program running.
//   pong <in> <out>  on the socket that is its standard input: reads <in> bytes, answers with
//                    <out> bytes, again and again until the socket ends (a benchmark's raw
//                    ping-pong).
//   lines <service>  connects to the service and makes one relay call per line of its standard
//                    input, "<tag> <channel> <method> [<arguments as relay JSON>]", or listens
//                    for "<tag> listen <channel>"; prints "<tag> <answer>" as each answer
//                    comes: {"result": value}, {"failure": code} or {"notImplemented": true}
//                    (a listen: its first event, {"event": value} or {"failure": code}); exits
//                    0 when its input ends, 3 when the service cannot be reached.

#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "TestProgramLog.hpp"
#include "channels/relay/DesktopRelayValues.hpp"
#include "channels/relay/LinuxServiceHosting.hpp"
#include "platform/json/JsonReader.hpp"
#include "platform/json/JsonWriter.hpp"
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

// One printed answer line; replies come on the relay reader thread.
void printLine(const std::string& tag, const Json& answer) {
    static std::mutex printing;
    const std::lock_guard guard(printing);
    const std::string line = tag + " " + JsonWriter::plain(DesktopRelayValues::encode(answer));
    std::puts(line.c_str());
    std::fflush(stdout);
}

Json describe(const DesktopChannelAnswer& answer) {
    if (answer.kind() == DesktopChannelAnswer::Kind::failure)
        return Json{{"failure", answer.error()->code()}};
    if (answer.kind() == DesktopChannelAnswer::Kind::notImplemented)
        return Json{{"notImplemented", true}};
    return Json{{"result", answer.value() ? *answer.value() : Json()}};
}

[[noreturn]] void lines(const std::string& service) {
    const auto client = LinuxServiceHosting::standard()->connect(service);
    if (!client) {
        std::puts("unreachable");
        endProcessNow(3);
    }
    std::puts("connected");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string tag, channel, method, arguments;
        words >> tag >> channel >> method;
        std::getline(words >> std::ws, arguments);
        if (channel == "listen") {
            auto once = std::make_shared<std::once_flag>();
            client->listen(
                method, std::nullopt, [tag, once](DesktopRelayClient::StreamEvent event) {
                    std::call_once(*once, [&] {
                        printLine(tag,
                                  event.failure()
                                      ? Json{{"failure", event.failure()->code()}}
                                      : Json{{"event", event.value() ? *event.value() : Json()}});
                    });
                });
            continue;
        }
        std::optional<Json> value;
        if (!arguments.empty())
            value = DesktopRelayValues::decode(*JsonReader::plain(arguments, 64));
        client->call(channel, method, value,
                     [tag](DesktopChannelAnswer answer) { printLine(tag, describe(answer)); });
    }
    endProcessNow(0);
}

}  // namespace

int main(int argc, char** argv) {
    logToStandardError();
    if (argc == 3 && std::strcmp(argv[1], "call") == 0) call(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "start") == 0) start(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "lines") == 0) lines(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "pong") == 0) {
        pong(std::stoul(argv[2]), std::stoul(argv[3]));
    }
    std::fputs("usage: call <service> | start <program> | pong <in> <out>\n", stderr);
    return 2;
}
