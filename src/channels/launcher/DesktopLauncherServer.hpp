#pragma once
// The launcher's end of its line protocol, over one byte stream from the app. Each request line
// goes to the handler registered for its kind, which answers through its reply callback exactly
// once (later, from any thread, is fine; requests of one kind in the order they came). A line
// that is no request, or whose kind has no handler, is answered "unknown" with the line's first
// word (decoded when it decodes, then encoded again).
//
// Log lines, area "host": error "the app sent the launcher a line too long" (the stream is then
// closed), warning "the launcher could not tell the app" with the write's failure (the stream
// stays open).
//
// Threads: handlers run on the stream's reader thread; replies and events may come from any
// thread and are written one whole line at a time.

#include <functional>
#include <map>
#include <memory>

#include "channels/launcher/DesktopLauncherMessages.hpp"
#include "channels/relay/DesktopRelayByteStream.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

class DesktopLauncherServer : public std::enable_shared_from_this<DesktopLauncherServer> {
  public:
    using Reply = std::function<void(const DesktopLauncherAnswer& answer)>;
    using Handler = std::function<void(const DesktopLauncherRequest& request, Reply reply)>;
    using Handlers = std::map<DesktopLauncherRequest::Kind, Handler>;

    // Starts nothing.
    static std::shared_ptr<DesktopLauncherServer> make(
        std::shared_ptr<DesktopRelayByteStream> stream, Handlers handlers);

    // Starts reading with a fresh line buffer; the reader holds the server while the stream
    // reads. onEnd goes to the stream unchanged.
    void start(std::function<void()> onEnd);
    // Writes the event's line.
    void send(const DesktopLauncherEvent& event);
    void close();

  private:
    DesktopLauncherServer(std::shared_ptr<DesktopRelayByteStream> stream, Handlers handlers);
    void heard(const std::string& line);
    void say(const std::string& line);

    const std::shared_ptr<DesktopRelayByteStream> stream_;
    const Handlers handlers_;
    Mutex writes_;
};

}  // namespace kavri
