/*
 * Serves the launcher's side of the line protocol over one byte stream. start feeds incoming
 * chunks through a line buffer and hands each complete line to heard, which dispatches it to the
 * handler for its kind. say writes answers and events one whole line at a time under a mutex.
 * Replies hold only a weak reference, so a reply arriving after the server is destroyed is
 * dropped.
 */
#include "channels/launcher/DesktopLauncherServer.hpp"

#include <utility>

#include "channels/launcher/DesktopLauncherLines.hpp"
#include "channels/launcher/DesktopLauncherWord.hpp"
#include "logging/KavriLog.hpp"

namespace kavri {

DesktopLauncherServer::DesktopLauncherServer(std::shared_ptr<DesktopRelayByteStream> stream,
                                             Handlers handlers)
    : stream_(std::move(stream)), handlers_(std::move(handlers)) {}

std::shared_ptr<DesktopLauncherServer> DesktopLauncherServer::make(
    std::shared_ptr<DesktopRelayByteStream> stream, Handlers handlers) {
    // make is the only way to construct a server, because start and heard rely on shared_from_this
    // and weak_from_this.
    return std::shared_ptr<DesktopLauncherServer>(
        new DesktopLauncherServer(std::move(stream), std::move(handlers)));
}

void DesktopLauncherServer::start(std::function<void()> onEnd) {
    auto self = shared_from_this();
    // The buffer lives in the read callback, so a partial line carries over between chunks.
    auto lines = std::make_shared<DesktopLauncherLines>();
    stream_->start(
        [self, lines](std::span<const std::uint8_t> chunk) {
            std::vector<std::string> complete;
            try {
                complete = lines->append(chunk);
            } catch (const DesktopLauncherLines::Failure&) {
                KavriLog::error("host", "the app sent the launcher a line too long");
                self->stream_->close();
                return;
            }
            for (const auto& line : complete) self->heard(line);
        },
        std::move(onEnd));
}

void DesktopLauncherServer::send(const DesktopLauncherEvent& event) {
    say(event.line());
}

void DesktopLauncherServer::close() {
    stream_->close();
}

void DesktopLauncherServer::heard(const std::string& line) {
    if (const auto request = DesktopLauncherRequest::fromLine(line)) {
        if (const auto handler = handlers_.find(request->kind()); handler != handlers_.end()) {
            std::weak_ptr<DesktopLauncherServer> weak = weak_from_this();
            handler->second(*request, [weak](const DesktopLauncherAnswer& answer) {
                if (const auto server = weak.lock()) server->say(answer.line());
            });
            return;
        }
    }
    // Reached both when the line does not parse and when no handler is registered for its kind.
    say("unknown " + DesktopLauncherWord::encode(DesktopLauncherRequest::firstWord(line)));
}

void DesktopLauncherServer::say(const std::string& line) {
    // The lock keeps reader-thread answers and other-thread replies or events from interleaving.
    // Write failures are logged and swallowed.
    MutexLock guard(writes_);
    try {
        stream_->write(DesktopLauncherLines::encode(line));
    } catch (const std::exception& error) {
        KavriLog::warning("host", "the launcher could not tell the app", error);
    }
}

}  // namespace kavri
