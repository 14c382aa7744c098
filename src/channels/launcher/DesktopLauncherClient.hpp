#pragma once
// The app's end of the launcher's line protocol, over one byte stream. It writes requests, at
// most one open request per kind (later ones of a kind wait, unwritten, until the open one is
// answered), matches each answer to the oldest open request of its kind, keeps track of the
// programs the launcher started for it and reports how each ended, and hands the icon's "open"
// and "quit" events to heard.
//
// Once the stream ends the client is gone for good: every open and later request gets no
// answer (at once, on the caller's thread, for later ones), and every program still running is
// reported as ended. A request whose wait timed out stays open: later requests of its kind wait
// behind it until the launcher answers it (the late answer is dropped) or the stream ends.
//
// Log lines, area "host": error "the program launcher sent a line too long" (the stream is then
// closed), error "the program launcher ended", warning "the program launcher said something
// unknown", warning "the program launcher answered nothing asked".
//
// Threads: any thread may call every operation; the blocking ones block their caller. Lines
// are read on the stream's reader thread. No callback runs under a lock; answers, chosen, done
// and ended callbacks run on the reader thread, or at once on the caller's thread when the
// client is gone, or on the thread that ended the stream.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channels/launcher/DesktopLauncherMessages.hpp"
#include "channels/launcher/DesktopProgramEnd.hpp"
#include "channels/relay/DesktopRelayByteStream.hpp"
#include "platform/system/Mutex.hpp"

namespace kavri {

// A started program as an opaque handle.
class DesktopStartedProgram {
  public:
    virtual ~DesktopStartedProgram() = default;
};

class DesktopLauncherClient : public std::enable_shared_from_this<DesktopLauncherClient> {
  public:
    // How long the blocking operations wait for their answer.
    struct Waits {
        std::chrono::milliseconds answer{10'000};
        std::chrono::milliseconds forgetLogs{30'000};
    };

    // A program the launcher started for this client.
    class Started : public DesktopStartedProgram {
      public:
        Started(std::string program, std::uint32_t pid) : program_(std::move(program)), pid_(pid) {}
        // The file name the launcher reported in its "started" answer.
        const std::string& program() const noexcept { return program_; }
        std::uint32_t pid() const noexcept { return pid_; }

      private:
        friend class DesktopLauncherClient;
        const std::string program_;
        const std::uint32_t pid_;
        // Guarded by the client's state lock.
        std::function<void(DesktopProgramEnd)> ended_;
        std::optional<DesktopProgramEnd> end_;
    };

    using Heard = std::function<void(const DesktopLauncherEvent& event)>;
    // The answer and, for "started", the program's handle; both absent when the client is gone.
    using Answered = std::function<void(std::optional<DesktopLauncherAnswer> answer,
                                        std::shared_ptr<Started> started)>;

    // Starts reading the stream at once. The stream's callbacks hold the client weakly.
    static std::shared_ptr<DesktopLauncherClient> make(
        std::shared_ptr<DesktopRelayByteStream> stream, Heard heard);
    // The same with other waits (tests).
    static std::shared_ptr<DesktopLauncherClient> make(
        std::shared_ptr<DesktopRelayByteStream> stream, Heard heard, Waits waits);

    // Sends the request without waiting; answered runs once.
    void request(const DesktopLauncherRequest& request, Answered answered);
    // Sends the request and waits up to timeout: the answer, or none on time-out or when the
    // client is gone.
    std::optional<DesktopLauncherAnswer> ask(const DesktopLauncherRequest& request,
                                             std::chrono::milliseconds timeout);

    // Asks the launcher to start the program by its file name (the last path component) and
    // waits up to the answer wait. Throws CompanionBackendError::backendUnavailable unless the
    // launcher answered "started" in time.
    std::shared_ptr<DesktopStartedProgram> launch(const std::filesystem::path& program);
    // Calls ended once with the handle's end: at once, on this thread, when it is known, else
    // when the end is reported or the client is gone. A second watch replaces the first's
    // callback. A handle that launch did not give is ignored.
    void watch(const std::shared_ptr<DesktopStartedProgram>& handle,
               std::function<void(DesktopProgramEnd)> ended);

    // Blocking for the answer wait (forgetLogs: its own wait; logs: the caller's).
    bool showIcon(const std::string& name, const std::string& open, const std::string& quit);
    void hideIcon();
    std::optional<std::string> autostartStatus();
    // The status the launcher reports; throws CompanionBackendError::backendUnavailable on any
    // other outcome ("autostart failed", no answer in time, the client gone).
    std::string setAutostart(bool on);
    bool showNotice(const std::string& words);
    bool browse(const std::string& address);
    std::optional<std::vector<std::string>> logs(std::chrono::milliseconds timeout);
    bool forgetLogs();

    // Not waiting: chosen gets the saved path, or none for any other answer or the end.
    void save(const std::string& fileName,
              std::function<void(std::optional<std::filesystem::path>)> chosen);
    // chosen gets the picked path (its name recorded for pickedName), or none.
    void pick(std::function<void(std::optional<std::filesystem::path>)> chosen);
    // done(true) only for "placed".
    void place(const std::filesystem::path& file, std::function<void(bool)> done);
    // The name the launcher reported when file was picked, once; none after that or when it
    // was not picked.
    std::optional<std::string> pickedName(const std::filesystem::path& file);

    // Closes the stream; the end arrives through the stream.
    void close();

  private:
    struct Pending {
        DesktopLauncherRequest request;
        Answered answered;
    };
    enum class Sending { gone, writeNow, queued };

    DesktopLauncherClient(std::shared_ptr<DesktopRelayByteStream> stream, Heard heard, Waits waits);
    void start();
    Sending send(const DesktopLauncherRequest& request, Answered answered);
    void write(const DesktopLauncherRequest& request);
    void receive(const std::string& line);
    void receiveEnd(const DesktopLauncherEvent& event);
    void receiveAnswer(DesktopLauncherAnswer answer);
    void ended();

    Mutex namesLock_;
    std::map<std::string, std::string> pickedNames_ GUARDED_BY(namesLock_);
    const std::shared_ptr<DesktopRelayByteStream> stream_;
    const Heard heard_;
    const Waits waits_;
    Mutex state_;
    Mutex writes_;
    std::map<std::string, std::vector<Pending>> queues_ GUARDED_BY(state_);
    bool gone_ GUARDED_BY(state_) = false;
    std::map<std::uint32_t, std::shared_ptr<Started>> running_ GUARDED_BY(state_);
    std::map<std::uint32_t, DesktopProgramEnd> endedEarly_ GUARDED_BY(state_);
};

}  // namespace kavri
