#pragma once
// The end and the idle life of a service process. Start-up and the process's last moments only.

namespace kavri {

// Ends the process at once with status: standard streams are flushed, then _exit(2), so no exit
// handler or static destructor runs while other threads still do. Log lines need no flush: the
// log file and the system log are written line by line.
[[noreturn]] void endProcessNow(int status) noexcept;
// Blocks the calling thread (the main thread of a service) for the rest of the process's life.
[[noreturn]] void parkForever() noexcept;
// Ends the process with status as soon as SIGINT or SIGTERM arrives, whatever its threads are
// doing: blocks both in the calling thread and takes them on a waiting thread of its own, which
// calls _exit(2) without flushing any stdio stream (another thread may hold one's lock while it
// waits to read): the program flushes what it writes. Call on the main thread at program start,
// before any other thread exists, so that every later thread inherits the block. Throws
// std::system_error when the waiting thread cannot start.
void endOnStopSignals(int status);
// Ignores SIGPIPE process-wide, so that writing to a connection whose peer left fails with
// EPIPE instead of ending the process. For program start-up.
void ignoreBrokenPipes() noexcept;

}  // namespace kavri
