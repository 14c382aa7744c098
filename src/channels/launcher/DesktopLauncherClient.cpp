/*
 * Implements the launcher client as a line reader that feeds receive, a queue of pending requests
 * per kind under state_, and a writer serialized by writes_. send puts each request in the queue
 * named by its kind and writes it only when it is that queue's sole entry. receiveAnswer pops the
 * oldest entry of the answer's kind and then writes the next one. Started programs stay in
 * running_ until their "ended" event, and ends that arrive before their "started" answer wait in
 * endedEarly_. ended() sets gone_ and drains every queue and every running program, and all
 * callbacks run only after the state lock is released.
 */
#include "channels/launcher/DesktopLauncherClient.hpp"

#include <utility>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/host/OneShotReply.hpp"
#include "channels/launcher/DesktopLauncherLines.hpp"
#include "channels/launcher/DesktopLauncherWord.hpp"
#include "logging/KavriLog.hpp"

namespace kavri {

namespace {

// The log area of every message here, shown as "host: ...".
constexpr std::string_view area = "host";

using AnswerCase = DesktopLauncherAnswer::Case;

// False both for no answer and for an answer of another case, so a time-out or a gone client reads
// as failure.
bool answeredWith(const std::optional<DesktopLauncherAnswer>& answer, AnswerCase which) {
    return answer && answer->which() == which;
}

// The one text of an answer of case which, or none.
std::optional<std::string> textOf(const std::optional<DesktopLauncherAnswer>& answer,
                                  AnswerCase which) {
    // Only the first text is taken: the path of a "saved" answer, the status of an "autostart"
    // answer.
    if (!answeredWith(answer, which)) return std::nullopt;
    return answer->texts().front();
}

}  // namespace

// Only stores its parts; reading begins in start, which make calls once a shared_ptr owns the
// client.
DesktopLauncherClient::DesktopLauncherClient(std::shared_ptr<DesktopRelayByteStream> stream,
                                             Heard heard, Waits waits)
    : stream_(std::move(stream)), heard_(std::move(heard)), waits_(waits) {}

std::shared_ptr<DesktopLauncherClient> DesktopLauncherClient::make(
    std::shared_ptr<DesktopRelayByteStream> stream, Heard heard) {
    return make(std::move(stream), std::move(heard), Waits{});
}

std::shared_ptr<DesktopLauncherClient> DesktopLauncherClient::make(
    std::shared_ptr<DesktopRelayByteStream> stream, Heard heard, Waits waits) {
    // Built with new because the constructor is private; start must come after this, since
    // weak_from_this is empty until a shared_ptr owns the object.
    std::shared_ptr<DesktopLauncherClient> client(
        new DesktopLauncherClient(std::move(stream), std::move(heard), waits));
    client->start();
    return client;
}

void DesktopLauncherClient::start() {
    // The stream's callbacks hold the client weakly, so the stream does not keep it alive; chunks
    // that arrive after the client is destroyed are dropped.
    std::weak_ptr<DesktopLauncherClient> weak = weak_from_this();
    // One line buffer for the stream, kept by the chunk callback, so a line split over several
    // chunks is joined before receive sees it.
    auto lines = std::make_shared<DesktopLauncherLines>();
    stream_->start(
        [weak, lines](std::span<const std::uint8_t> chunk) {
            const auto client = weak.lock();
            if (!client) return;
            std::vector<std::string> complete;
            try {
                complete = lines->append(chunk);
            } catch (const DesktopLauncherLines::Failure&) {
                KavriLog::error(area, "the program launcher sent a line too long");
                client->stream_->close();
                return;
            }
            // Complete lines are handled in arrival order on the reader thread.
            for (const auto& line : complete) client->receive(line);
        },
        [weak] {
            if (const auto client = weak.lock()) client->ended();
        });
}

DesktopLauncherClient::Sending DesktopLauncherClient::send(const DesktopLauncherRequest& request,
                                                           Answered answered) {
    // Stays gone unless the state lock finds the client still alive.
    Sending outcome = Sending::gone;
    {
        MutexLock guard(state_);
        if (!gone_) {
            // Keyed by the kind's wire word, which must equal the kind an answer reports for
            // receiveAnswer to find this queue.
            auto& queue = queues_[std::string(DesktopLauncherRequest::rawValue(request.kind()))];
            queue.push_back(Pending{request, answered});
            // Size 1 means no request of this kind was open, so this one is written now; otherwise
            // it waits. E.g. save, save, place writes the first save and the place while the
            // second save waits.
            outcome = queue.size() == 1 ? Sending::writeNow : Sending::queued;
        }
    }
    // Runs outside the lock on the caller's thread: a gone client answers with nothing at once and
    // writes nothing.
    if (outcome == Sending::gone) answered(std::nullopt, nullptr);
    if (outcome == Sending::writeNow) write(request);
    return outcome;
}

void DesktopLauncherClient::write(const DesktopLauncherRequest& request) {
    bool failed = false;
    {
        // writes_ keeps lines from different threads from interleaving on the stream; it is
        // separate from state_, and write is never called under state_.
        MutexLock guard(writes_);
        try {
            stream_->write(DesktopLauncherLines::encode(request.line()));
        } catch (const std::exception&) {
            // The error is not rethrown; closing the stream ends the client, which answers this
            // and every other open request with nothing.
            failed = true;
        }
    }
    // Closed outside writes_, so whatever the close sets off does not run under that lock.
    if (failed) stream_->close();
}

void DesktopLauncherClient::request(const DesktopLauncherRequest& request, Answered answered) {
    send(request, std::move(answered));
}

std::optional<DesktopLauncherAnswer> DesktopLauncherClient::ask(
    const DesktopLauncherRequest& request, std::chrono::milliseconds timeout) {
    // Shared with the callback, so an answer that comes after the wait timed out still reaches a
    // live box.
    auto box = std::make_shared<OneShotReply<std::optional<DesktopLauncherAnswer>>>();
    send(request, [box](std::optional<DesktopLauncherAnswer> answer, std::shared_ptr<Started>) {
        box->finish(std::move(answer));
    });
    // A time-out yields an empty outer optional, turned here into no answer; the request itself
    // stays open in its queue.
    return box->wait(timeout).value_or(std::nullopt);
}

std::shared_ptr<DesktopStartedProgram> DesktopLauncherClient::launch(
    const std::filesystem::path& program) {
    auto box = std::make_shared<OneShotReply<std::shared_ptr<Started>>>();
    // Only the file name goes on the wire: "/opt/kavri/kavri-cloud" is sent as "start
    // kavri-cloud".
    send(DesktopLauncherRequest::start(program.filename().string()),
         [box](std::optional<DesktopLauncherAnswer>, std::shared_ptr<Started> started) {
             box->finish(std::move(started));
         });
    // started is set only for a "started" answer; any other answer, a gone client or a time-out
    // leaves it null.
    auto started = box->wait(waits_.answer).value_or(nullptr);
    if (!started) throw CompanionBackendError::backendUnavailable();
    return started;
}

void DesktopLauncherClient::watch(const std::shared_ptr<DesktopStartedProgram>& handle,
                                  std::function<void(DesktopProgramEnd)> ended) {
    // A handle of any other type casts to null and is ignored.
    const auto started = std::dynamic_pointer_cast<Started>(handle);
    if (!started) return;
    std::optional<DesktopProgramEnd> end;
    {
        MutexLock guard(state_);
        // Read and stored under the same lock that receiveEnd and ended() use to set end_ and take
        // ended_, so a callback is never stored after its end was reported and then left unrun.
        end = started->end_;
        // A second watch before the end overwrites the stored callback.
        if (!end) started->ended_ = std::move(ended);
    }
    // A known end is given at once, on this thread, outside the lock.
    if (end) ended(*end);
}

bool DesktopLauncherClient::showIcon(const std::string& name, const std::string& open,
                                     const std::string& quit) {
    return answeredWith(ask(DesktopLauncherRequest::icon(name, open, quit), waits_.answer),
                        AnswerCase::iconShown);
}

void DesktopLauncherClient::hideIcon() {
    ask(DesktopLauncherRequest::hideIcon(), waits_.answer);
}

std::optional<std::string> DesktopLauncherClient::autostartStatus() {
    // Any answer other than an "autostart" status, such as "autostart failed", gives none.
    return textOf(ask(DesktopLauncherRequest::autostart(), waits_.answer), AnswerCase::autostart);
}

std::string DesktopLauncherClient::setAutostart(bool on) {
    const auto status =
        textOf(ask(DesktopLauncherRequest::setAutostart(on), waits_.answer), AnswerCase::autostart);
    // None here covers "autostart failed", a time-out and a gone client alike.
    if (!status) throw CompanionBackendError::backendUnavailable();
    return *status;
}

bool DesktopLauncherClient::showNotice(const std::string& words) {
    return answeredWith(ask(DesktopLauncherRequest::notice(words), waits_.answer),
                        AnswerCase::noticeShown);
}

bool DesktopLauncherClient::browse(const std::string& address) {
    return answeredWith(ask(DesktopLauncherRequest::browse(address), waits_.answer),
                        AnswerCase::browseOpened);
}

std::optional<std::vector<std::string>> DesktopLauncherClient::logs(
    std::chrono::milliseconds timeout) {
    // Waits for the caller's timeout rather than the answer wait.
    const auto answer = ask(DesktopLauncherRequest::logs(), timeout);
    if (!answeredWith(answer, AnswerCase::logs)) return std::nullopt;
    // Each text of the answer is one log line.
    return answer->texts();
}

bool DesktopLauncherClient::forgetLogs() {
    // Uses the separate forgetLogs wait instead of the answer wait.
    return answeredWith(ask(DesktopLauncherRequest::forgetLogs(), waits_.forgetLogs),
                        AnswerCase::logsForgotten);
}

void DesktopLauncherClient::save(const std::string& fileName,
                                 std::function<void(std::optional<std::filesystem::path>)> chosen) {
    send(DesktopLauncherRequest::save(fileName),
         [chosen = std::move(chosen)](std::optional<DesktopLauncherAnswer> answer,
                                      std::shared_ptr<Started>) {
             const auto path = textOf(answer, AnswerCase::saved);
             chosen(path ? std::optional<std::filesystem::path>(*path) : std::nullopt);
         });
}

void DesktopLauncherClient::pick(std::function<void(std::optional<std::filesystem::path>)> chosen) {
    // Held weakly so a pending pick does not keep the client alive; if the client is gone when the
    // answer comes, the path is still given but its name is not recorded.
    std::weak_ptr<DesktopLauncherClient> weak = weak_from_this();
    send(DesktopLauncherRequest::pick(),
         [weak, chosen = std::move(chosen)](std::optional<DesktopLauncherAnswer> answer,
                                            std::shared_ptr<Started>) {
             if (!answeredWith(answer, AnswerCase::picked)) {
                 chosen(std::nullopt);
                 return;
             }
             // A "picked" answer carries the path first and the launcher's name for it second.
             const std::filesystem::path location(answer->texts()[0]);
             if (const auto client = weak.lock()) {
                 MutexLock guard(client->namesLock_);
                 // Keyed by the path's string, which is what pickedName looks up; picking the same
                 // path again replaces the name.
                 client->pickedNames_[location.string()] = answer->texts()[1];
             }
             chosen(location);
         });
}

void DesktopLauncherClient::place(const std::filesystem::path& file,
                                  std::function<void(bool)> done) {
    send(DesktopLauncherRequest::place(file.native()),
         [done = std::move(done)](std::optional<DesktopLauncherAnswer> answer,
                                  std::shared_ptr<Started>) {
             // Any other answer, or none, gives false.
             done(answeredWith(answer, AnswerCase::placed));
         });
}

std::optional<std::string> DesktopLauncherClient::pickedName(const std::filesystem::path& file) {
    MutexLock guard(namesLock_);
    // extract removes the entry, so each picked name is handed out once.
    auto found = pickedNames_.extract(file.string());
    if (!found) return std::nullopt;
    return std::move(found.mapped());
}

void DesktopLauncherClient::close() {
    // Answers nothing itself; the stream's end callback runs ended().
    stream_->close();
}

void DesktopLauncherClient::receive(const std::string& line) {
    const auto words = DesktopLauncherWord::split(line);
    // Events are tried before answers, so a line that parses as an event never reaches an answer
    // queue.
    if (auto event = DesktopLauncherEvent::fromWords(words)) {
        // Program ends are tracked here; only the other events go to heard, which may be null.
        if (event->which() == DesktopLauncherEvent::Case::ended) {
            receiveEnd(*event);
        } else if (heard_) {
            heard_(*event);
        }
        return;
    }
    if (auto answer = DesktopLauncherAnswer::fromWords(words)) {
        receiveAnswer(std::move(*answer));
        return;
    }
    // A line that is neither event nor answer, such as "what now", is logged and dropped.
    KavriLog::warning(area, "the program launcher said something unknown");
}

void DesktopLauncherClient::receiveEnd(const DesktopLauncherEvent& event) {
    // "ended 42 cannot-load illegal-instruction" gives cannotLoad("illegal-instruction"); a bare
    // "ended 42" gives ended().
    const DesktopProgramEnd end = event.cannotLoad()
                                      ? DesktopProgramEnd::cannotLoad(*event.cannotLoad())
                                      : DesktopProgramEnd::ended();
    std::function<void(DesktopProgramEnd)> callback;
    {
        MutexLock guard(state_);
        // extract removes the program, so a repeated end for the same pid finds nothing running
        // and calls no callback again.
        auto found = running_.extract(event.pid());
        if (!found) {
            // An end for a pid that is not running is kept so that a later "started" answer gives
            // its handle that end; a later end of the same pid replaces it.
            endedEarly_.insert_or_assign(event.pid(), end);
            return;
        }
        // Set under the lock so any watch after this sees the end and calls back at once.
        found.mapped()->end_ = end;
        // Moved out so the callback runs at most once, and outside the lock.
        callback = std::move(found.mapped()->ended_);
    }
    if (callback) callback(end);
}

void DesktopLauncherClient::receiveAnswer(DesktopLauncherAnswer answer) {
    std::optional<Pending> answered;
    std::optional<DesktopLauncherRequest> next;
    std::shared_ptr<Started> started;
    {
        MutexLock guard(state_);
        // The answer's kind selects the queue; with no open request of that kind the answer
        // matches nothing.
        const auto queue = queues_.find(answer.kind());
        if (queue != queues_.end() && !queue->second.empty()) {
            // The oldest open request of the kind gets the answer, even one whose caller already
            // timed out.
            answered = std::move(queue->second.front());
            queue->second.erase(queue->second.begin());
            if (answer.which() == AnswerCase::started) {
                // The handle takes the program name from the answer's first text, and its pid.
                started = std::make_shared<Started>(answer.texts().front(), answer.pid());
                if (auto early = endedEarly_.extract(answer.pid())) {
                    // An end already reported is attached at once, and the program is never added
                    // to running_.
                    started->end_ = std::move(early.mapped());
                } else {
                    running_.insert_or_assign(answer.pid(), started);
                }
            }
            // The next request of this kind is written only after the lock is released and this
            // answer handed out.
            if (!queue->second.empty()) next = queue->second.front().request;
        }
    }
    if (!answered) {
        // E.g. a "cancelled" while no save is open; the answer is dropped.
        KavriLog::warning(area, "the program launcher answered nothing asked");
        return;
    }
    answered->answered(std::move(answer), std::move(started));
    // After the callback, so the answer is handed out before the next request of its kind goes on
    // the wire.
    if (next) write(*next);
}

void DesktopLauncherClient::ended() {
    KavriLog::error(area, "the program launcher ended");
    std::vector<Pending> pending;
    std::vector<std::function<void(DesktopProgramEnd)>> callbacks;
    {
        MutexLock guard(state_);
        // From now on send answers at once and writes nothing.
        gone_ = true;
        for (auto& [kind, queue] : queues_) {
            // Entries of all kinds are gathered and later answered in the map's order of kinds,
            // outside the lock.
            for (auto& entry : queue) pending.push_back(std::move(entry));
        }
        queues_.clear();
        for (auto& [pid, started] : running_) {
            // end_ is set so a later watch on these handles gets ended() at once.
            started->end_ = DesktopProgramEnd::ended();
            if (started->ended_) callbacks.push_back(std::move(started->ended_));
        }
        running_.clear();
    }
    for (auto& entry : pending) entry.answered(std::nullopt, nullptr);
    // Every program still running is reported as plainly ended.
    for (auto& callback : callbacks) callback(DesktopProgramEnd::ended());
}

}  // namespace kavri
