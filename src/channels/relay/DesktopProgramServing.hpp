#pragma once
// The serve loop of a service program: it listens, says so in the log, and then serves from its
// other threads until the program that started it ends.
//   listen fails:       error line "<program> cannot serve its <endpoint>" with the failure,
//                       exit status 1
//   the starter ended:  info line "<program> ends: the app that started it ended", stop()
//                       once, exit status 0
// Log area "host". The exits end the process at once (no static destructors under running
// threads).

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kavri {

namespace DesktopProgramServing {

// How long a program waits for a service connection; published for the programs, unused here.
inline constexpr std::chrono::seconds connectPatience{5};

// Ends serving.
using Stop = std::function<void()>;
// Starts serving and answers how to stop; throws when it cannot.
using Listen = std::function<Stop()>;
// Kept for as long as the parent is watched.
using WatchToken = std::shared_ptr<void>;
// Calls onEnded once, on any thread, when the program that started this one has ended.
using WatchParent = std::function<WatchToken(std::function<void()> onEnded)>;

// What the loop does to the process: end it with a status, and give the main thread away.
struct Process {
    std::function<void(int status)> exit;
    std::function<void()> park;

    // endProcessNow and parkForever.
    static Process current();
};

// The loop on this process. Call from the main thread; never returns.
[[noreturn]] void serve(const std::string& program, const std::string& endpoint,
                        const Listen& listen, const WatchParent& watchParent);
// The loop on the given process (whose exit and park must not return).
[[noreturn]] void serve(const std::string& program, const std::string& endpoint,
                        const Listen& listen, const WatchParent& watchParent,
                        const Process& process);

}  // namespace DesktopProgramServing

}  // namespace kavri
