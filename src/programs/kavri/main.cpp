// kavri: the app's native host run headless. It starts the host of libkavri.so (which starts
// the service programs) and plays the interface's part on standard input and output, one JSON
// line per message:
//   in   {"channel": c, "method": m, "arguments": a}   a message of the interface (a in the relay
//                                                      value encoding; absent is none)
//   in   {"save": path or null}, {"open": path or null} answers the oldest pending panel request
//   out  {"reply": c, "method": m, ...}                the reply to a message of the interface
//   out  {"channel": c, ...}                           a message the host sends to the interface
//        ... is "result": value, or "error": {"code", "message", "details"}, or "empty": true
//   out  {"save": suggested name}, {"open": true}      the host asks for a place or a file
//   out  {"close": true}                               the host closes the window
//   out  {"invalid": reason}                           an input line that was not understood
// Values are written in the relay value encoding. Lines go out through a queue of their own
// (DesktopOutgoingQueue), written by a thread of their own, so that no thread of the host, and
// no service program behind it, ever waits for the interface to read: up to outputBound bytes
// every line waits in order; beyond it, while the interface does not read, the events keep only
// what it needs to catch up (the latest state of each topic, job and install, every end), and
// replies and panel requests are always kept. SIGINT or SIGTERM end kavri at once with exit
// status 0, whether or not its input is still open; at the end of its input it keeps serving
// until one of them comes. The window channel's "quit" ends it at once with status 0 too. The
// service programs end through their parent watch.
//
// It takes no argument but --help, which prints its usage and the folders it uses. One kavri
// runs at a time ("kavri.instance.lock" in the runtime folder): another one says so on standard
// error and ends with 1 before it starts anything.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "backend/host/CompanionApplicationSupportLayout.hpp"
#include "channels/desktop/FlutterStandardCodec.hpp"
#include "channels/relay/DesktopEventCatchUp.hpp"
#include "channels/relay/DesktopOutgoingQueue.hpp"
#include "channels/relay/DesktopRelayValues.hpp"
#include "channels/relay/DesktopServiceStartUp.hpp"
#include "library/kavri.h"
#include "logging/KavriLog.hpp"
#include "platform/json/JsonReader.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/system/InstanceLock.hpp"
#include "platform/system/ProcessLife.hpp"
#include "platform/system/ProgramOptions.hpp"
#include "platform/system/StreamDescriptors.hpp"

using namespace kavri;

namespace {

constexpr std::size_t lineDepth = 128;

std::string usage() {
    std::string text =
        "usage: kavri [--help]\n"
        "Runs the Kavri companion: starts its service programs and plays the app's interface on\n"
        "standard input and output, one JSON line per message (see the README). Ctrl-C ends it\n"
        "with every service. One kavri runs at a time.\n";
    if (const auto root = CompanionApplicationSupportLayout::defaultRoot()) {
        return text + "data: " + root->string() + "\nlogs: " + (*root / "Logs").string() + "\n";
    }
    return text + "data: none, for no home folder is known\n";
}

// What may wait for the interface before events are left out, and what ends may take beyond it.
constexpr std::size_t outputBound = 1024 * 1024;
// How long a quit waits for the lines before it to be written.
constexpr auto quitPatience = std::chrono::seconds(2);

DesktopOutgoingQueue::Limits outputLimits() {
    DesktopOutgoingQueue::Limits limits{outputBound, outputBound, std::nullopt};
#if KAVRI_TEST_SEAMS
    // The real-process tests make the interface fall behind with few events.
    if (const char* bound = std::getenv("KAVRI_TEST_OUTPUT_BOUND"))
        limits.bound = limits.endAllowance = std::stoul(bound);
#endif
    return limits;
}

// This program's log lines go to the host's log, which its library keeps.
void logThroughTheHost() {
    KavriLog::setSink(
        [](KavriLog::Level level, const std::string& area, const std::string& message) {
            kavri_runner_log(std::string(KavriLog::rawValue(level)).c_str(), area.c_str(),
                             message.c_str());
        });
}

// The output's queue; standard output is taken from the rest of the process, so that nothing
// else (a library, a child program) writes into the interface's lines.
std::shared_ptr<DesktopOutgoingQueue> startOutput() {
    auto out = std::make_shared<FileDescriptor>(takeStandardDescriptor(STDOUT_FILENO));
    DesktopOutgoingQueue::Callbacks callbacks;
    callbacks.onFailure = [](const std::exception& error) {
        KavriLog::warning("host",
                          "the interface's output cannot be written: kavri serves on "
                          "without it",
                          error);
    };
    return DesktopOutgoingQueue::start(
        "kavri output", "the interface",
        [out](std::span<const std::uint8_t> bytes) { sendAll(*out, bytes); }, outputLimits(),
        std::move(callbacks));
}

DesktopOutgoingQueue& output() {
    static const std::shared_ptr<DesktopOutgoingQueue> queue = startOutput();
    return *queue;
}

// An event line by its channel's catch-up rules; a stream's error or end as an end; any other
// line (a reply, a panel request) always.
DesktopCatchUp catchUpOf(const Json& line) {
    const auto channel = line.find("channel");
    if (channel == line.end() || !channel->is_string()) return DesktopCatchUp::always();
    if (const auto result = line.find("result"); result != line.end())
        return DesktopEventCatchUp::ofEvent(channel->get_ref<const std::string&>(), *result);
    return DesktopCatchUp::end();
}

void print(const Json& line) {
    std::string text;
    try {
        text = JsonWriter::plain(line);
    } catch (const std::exception&) {
        text = R"({"invalid":"an output line that cannot be written"})";
    }
    text += '\n';
    output().push(DesktopOutgoingQueue::Bytes(text.begin(), text.end()),
                  [&] { return catchUpOf(line); });
}

// The decoded reply or message, added to line.
void describe(Json& line, const std::uint8_t* bytes, std::intptr_t count) {
    if (count <= 0) {
        line["empty"] = true;
        return;
    }
    try {
        const auto answer = FlutterStandardCodec::decodeEnvelope(
            std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(count)));
        if (const auto& error = answer.error()) {
            line["error"] = {{"code", error->code()},
                             {"message", error->message() ? Json(*error->message()) : Json()},
                             {"details", DesktopRelayValues::encode(error->details())}};
        } else {
            line["result"] = DesktopRelayValues::encode(answer.value());
        }
    } catch (const std::exception&) {
        line["invalid"] = "an envelope that cannot be read";
    }
}

// Replies in flight, by the context token handed to the host.
class PendingReplies {
  public:
    void* add(std::string channel, std::string method) {
        std::lock_guard guard(lock_);
        const auto token = ++last_;
        waiting_.emplace(token, std::make_pair(std::move(channel), std::move(method)));
        return reinterpret_cast<void*>(token);
    }
    std::optional<std::pair<std::string, std::string>> take(void* context) {
        std::lock_guard guard(lock_);
        const auto found = waiting_.find(reinterpret_cast<std::uintptr_t>(context));
        if (found == waiting_.end()) return std::nullopt;
        auto call = std::move(found->second);
        waiting_.erase(found);
        return call;
    }

  private:
    std::mutex lock_;
    std::uintptr_t last_ = 0;
    std::map<std::uintptr_t, std::pair<std::string, std::string>> waiting_;
};

// Panel requests waiting for a script line, oldest first.
struct PanelRequests {
    std::mutex lock;
    std::deque<std::pair<void*, kavri_runner_answer>> waiting;

    void add(void* context, kavri_runner_answer answered) {
        std::lock_guard guard(lock);
        waiting.emplace_back(context, answered);
    }
    std::optional<std::pair<void*, kavri_runner_answer>> oldest() {
        std::lock_guard guard(lock);
        if (waiting.empty()) return std::nullopt;
        auto request = waiting.front();
        waiting.pop_front();
        return request;
    }
};

PendingReplies replies;
PanelRequests saves;
PanelRequests opens;

void replied(void* context, const std::uint8_t* bytes, std::intptr_t count) {
    const auto call = replies.take(context);
    if (!call) return;
    Json line = {{"reply", call->first}, {"method", call->second}};
    describe(line, bytes, count);
    print(line);
}

void sent(const char* channel, const std::uint8_t* bytes, std::intptr_t count) {
    Json line = {{"channel", channel}};
    describe(line, bytes, count);
    print(line);
}

void closeWindow() {
    print({{"close", true}});
}

void quitApp() {
    output().waitUntilWritten(quitPatience);
    endProcessNow(0);
}

void askSave(const char* name, void* context, kavri_runner_answer answered) {
    saves.add(context, answered);
    print({{"save", name}});
}

void askOpen(const char*, void* context, kavri_runner_answer answered) {
    opens.add(context, answered);
    print({{"open", true}});
}

void answerPanel(PanelRequests& requests, const Json& path) {
    const auto request = requests.oldest();
    if (!request) return print({{"invalid", "no panel request is pending"}});
    if (path.is_string()) {
        request->second(request->first, path.get_ref<const std::string&>().c_str());
    } else {
        request->second(request->first, nullptr);
    }
}

void sendMessage(const Json& line) {
    const auto channel = line.find("channel");
    const auto method = line.find("method");
    if (channel == line.end() || !channel->is_string() || method == line.end() ||
        !method->is_string())
        return print({{"invalid", "a message needs a text channel and method"}});
    const auto arguments = line.find("arguments");
    FlutterStandardCodec::Bytes bytes;
    try {
        bytes = FlutterStandardCodec::encodeMethodCall(
            method->get_ref<const std::string&>(),
            DesktopRelayValues::decode(arguments == line.end() ? Json() : *arguments));
    } catch (const FlutterStandardCodec::Malformed&) {
        return print({{"invalid", "a message the codec cannot hold"}});
    }
    const auto& name = channel->get_ref<const std::string&>();
    // The host takes the channel as a NUL-terminated text, which would cut the name there.
    if (name.find('\0') != std::string::npos)
        return print({{"invalid", "a channel name with a NUL character"}});
    void* context = replies.add(name, method->get_ref<const std::string&>());
    kavri_runner_message(name.c_str(), bytes.data(), static_cast<std::intptr_t>(bytes.size()),
                         context, replied);
}

void handle(const std::string& text) {
    const auto line = JsonReader::plain(text, lineDepth);
    if (!line && JsonReader::holdsNumberOutOfRange(text))
        return print({{"invalid", "a line with a number out of range"}});
    if (!line || !line->is_object()) return print({{"invalid", "a line that is no JSON object"}});
    if (line->contains("save")) return answerPanel(saves, line->at("save"));
    if (line->contains("open")) return answerPanel(opens, line->at("open"));
    sendMessage(*line);
}

}  // namespace

int main(int argc, char** argv) {
    ProgramOptions::takeNone("kavri", argc, argv, usage());
    std::optional<InstanceLock> instance;
    try {
        instance.emplace(DesktopServiceStartUp::holdInstance("kavri"));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kavri cannot start: %s\n", error.what());
        return 1;
    }
    // Before the host starts its threads, so that none of them takes the signals.
    endOnStopSignals(0);
    ignoreBrokenPipes();
    logThroughTheHost();
    try {
        output();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kavri cannot start: %s\n", error.what());
        return 1;
    }

    kavri_runner_save_dialog_attach(askSave);
    kavri_runner_open_dialog_attach(askOpen);
    kavri_runner_start(sent, closeWindow, quitApp);
    std::string text;
    while (std::getline(std::cin, text)) {
        if (!text.empty()) handle(text);
    }
    parkForever();
}
