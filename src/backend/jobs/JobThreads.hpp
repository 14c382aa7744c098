#pragma once
// The threads phone jobs run on. A SerialJobThread runs tasks one at a time in the order given,
// on a named thread that lives while tasks are waiting and ends when none is left; tasks already
// given still run after the object is gone. startJobThread runs one task on a new named thread
// of its own, so that a task that keeps running never holds up the next.
//
// Thread names are cut to the 15 bytes Linux keeps. Tasks must not throw.

#include <functional>
#include <memory>
#include <string>

namespace kavri {

// Runs task on a new detached thread named name. Throws std::system_error when no thread can
// start (task is then dropped uncalled). Any thread.
void startJobThread(const std::string& name, std::function<void()> task);

class SerialJobThread {
  public:
    explicit SerialJobThread(std::string name);
    SerialJobThread(const SerialJobThread&) = delete;
    SerialJobThread& operator=(const SerialJobThread&) = delete;

    // Queues task behind the ones already given and returns at once. Throws std::system_error
    // when no thread can start (task is then dropped uncalled). Any thread.
    void post(std::function<void()> task);

  private:
    struct Line;
    std::shared_ptr<Line> line_;
};

}  // namespace kavri
