#include "backend/jobs/JobThreads.hpp"

#include <pthread.h>

#include <cstdint>
#include <deque>
#include <thread>
#include <utility>

#include "platform/system/Mutex.hpp"

namespace kavri {

namespace {

constexpr std::size_t threadNameBytes = 15;

}  // namespace

void startJobThread(const std::string& name, std::function<void()> task) {
    std::thread([name = name.substr(0, threadNameBytes), task = std::move(task)] {
        pthread_setname_np(pthread_self(), name.c_str());
        task();
    }).detach();
}

struct SerialJobThread::Line {
    explicit Line(std::string threadName) : name(std::move(threadName)) {}

    const std::string name;
    Mutex lock;
    // Each task with its number, so that a task whose thread could not start can be taken back.
    std::deque<std::pair<std::uint64_t, std::function<void()>>> tasks GUARDED_BY(lock);
    std::uint64_t posted GUARDED_BY(lock) = 0;
    bool serving GUARDED_BY(lock) = false;

    // The next task, or none (and no longer serving) when the line is empty.
    std::function<void()> next() {
        MutexLock guard(lock);
        if (tasks.empty()) {
            serving = false;
            return nullptr;
        }
        auto task = std::move(tasks.front().second);
        tasks.pop_front();
        return task;
    }
};

SerialJobThread::SerialJobThread(std::string name)
    : line_(std::make_shared<Line>(std::move(name))) {}

void SerialJobThread::post(std::function<void()> task) {
    std::uint64_t number = 0;
    {
        MutexLock guard(line_->lock);
        number = ++line_->posted;
        line_->tasks.emplace_back(number, std::move(task));
        if (line_->serving) return;
        line_->serving = true;
    }
    try {
        // The thread keeps the line, so tasks given before this object ends still run.
        startJobThread(line_->name, [line = line_] {
            while (auto next = line->next()) next();
        });
    } catch (...) {
        MutexLock guard(line_->lock);
        std::erase_if(line_->tasks, [number](const auto& entry) { return entry.first == number; });
        line_->serving = false;
        throw;
    }
}

}  // namespace kavri
