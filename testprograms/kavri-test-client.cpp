// A client program for the hosting tests, run under a program's name:
//   call <service>   connects to the service and calls it once; prints the answer (the name
//                    the service verified for this program), "refused" when the call fails,
//                    or "unreachable" when no connection is made; exits 0, 4 or 3.
//   start <program>  starts the program as its starter would and prints its pid; ends when
//                    its standard input ends, leaving the program running.
//   pong <in> <out>  on the socket that is its standard input: reads <in> bytes, answers with
//                    <out> bytes, again and again until the socket ends (a benchmark's raw
//                    ping-pong).

#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "TestProgramLog.hpp"
#include "channels/relay/LinuxServiceHosting.hpp"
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

}  // namespace

int main(int argc, char** argv) {
    logToStandardError();
    if (argc == 3 && std::strcmp(argv[1], "call") == 0) call(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "start") == 0) start(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "pong") == 0) {
        pong(std::stoul(argv[2]), std::stoul(argv[3]));
    }
    std::fputs("usage: call <service> | start <program> | pong <in> <out>\n", stderr);
    return 2;
}
