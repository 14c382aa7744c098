#pragma once
// The one line in which the OpenRouter requests of every connection take their turn: first
// come, first served, and only the head is in flight. Its own thread runs the head's step; when
// the step returns, the next request becomes the head.
//
// Requests are named by their caller (the connection: any pointer that identifies it) and the
// caller's request identifier, so one caller never sees or cancels another's requests.
//   waits   true when the request stands behind another; false at the head or when unknown
//   turn    calls back when the request is at the head (at once at the head or when unknown)
//   cancel  removes the request: a waiting one is dropped (its dropped callback runs), the one
//           in flight is told to abort; its pending turn callbacks run; then returns
//   leave   a caller's end: all its requests go as on cancel, but their dropped callbacks do
//           not run (nobody is left to answer)
// Callbacks and steps run without the line's lock: turn callbacks on the caller's thread or on
// the line's thread, steps on the line's thread. One lock guards the queue; any thread.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/Mutex.hpp"

namespace kavri {

class CloudTurnLine {
  public:
    using Caller = const void*;
    // Sends the request; returns when it is done. aborted becomes true when the request is
    // cancelled or its caller has left while it runs.
    using Step = std::function<void(const std::atomic<bool>& aborted)>;
    // Answers a request that was cancelled before its step ran.
    using Dropped = std::function<void()>;
    using Turn = std::function<void()>;

    // Starts the line's thread.
    CloudTurnLine();
    // Stops the thread after the running step (waiting requests are dropped unanswered).
    ~CloudTurnLine();
    CloudTurnLine(const CloudTurnLine&) = delete;
    CloudTurnLine& operator=(const CloudTurnLine&) = delete;

    // Adds the request at the end of the line; false (and nothing added) when the caller has a
    // request of that identifier in the line already.
    bool enqueue(Caller caller, const std::string& requestID, Step step, Dropped dropped);
    bool waits(Caller caller, const std::string& requestID);
    void turn(Caller caller, const std::string& requestID, Turn reply);
    void cancel(Caller caller, const std::string& requestID);
    void leave(Caller caller);

  private:
    struct Request {
        Caller caller;
        std::string id;
        Step step;
        Dropped dropped;
        std::vector<Turn> turns;
        std::shared_ptr<std::atomic<bool>> aborted = std::make_shared<std::atomic<bool>>(false);
        bool running = false;
    };
    struct Removed {
        std::vector<Dropped> dropped;
        std::vector<Turn> turns;
    };

    void run();
    // Takes the requests that match out of the line (the running one is told to abort and
    // stays until its step returns). Under the lock.
    Removed remove(const std::function<bool(const Request&)>& matches, bool keepDropped)
        REQUIRES(lock_);
    std::deque<Request>::iterator find(Caller caller, const std::string& requestID) REQUIRES(lock_);
    static void answer(Removed removed);

    Mutex lock_;
    std::condition_variable_any changed_;
    std::deque<Request> line_ GUARDED_BY(lock_);
    bool stopping_ GUARDED_BY(lock_) = false;
    std::thread thread_;
};

}  // namespace kavri
