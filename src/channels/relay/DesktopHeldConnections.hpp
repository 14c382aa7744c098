#pragma once
// A set of shared objects kept alive while they are in use (the inference program's relay
// hosts), each held once by identity. Every operation may be called from any thread.

#include <map>
#include <memory>
#include <vector>

#include "platform/system/Mutex.hpp"

namespace kavri {

template <typename Connection>
class DesktopHeldConnections {
  public:
    // Holds connection; holding the same object again keeps it once.
    void hold(const std::shared_ptr<Connection>& connection) {
        MutexLock guard(lock_);
        held_[connection.get()] = connection;
    }
    // Lets connection go; nothing when it is not held.
    void drop(const std::shared_ptr<Connection>& connection) {
        MutexLock guard(lock_);
        held_.erase(connection.get());
    }
    // A snapshot of the held objects, in no fixed order.
    std::vector<std::shared_ptr<Connection>> all() {
        MutexLock guard(lock_);
        std::vector<std::shared_ptr<Connection>> connections;
        connections.reserve(held_.size());
        for (const auto& [identity, connection] : held_) connections.push_back(connection);
        return connections;
    }

  private:
    Mutex lock_;
    std::map<const Connection*, std::shared_ptr<Connection>> held_ GUARDED_BY(lock_);
};

}  // namespace kavri
