#pragma once
// A mutex and its scoped lock that clang's thread-safety analysis understands (libstdc++'s
// std::mutex carries no capability attributes). Mutex guards members marked GUARDED_BY(lock_);
// MutexLock holds it for a scope. RecursiveMutex is the same for an owner that may re-enter on
// one thread. Any thread; neither is copyable.

#include <mutex>

#include "platform/system/ThreadSafety.hpp"

namespace kavri {

// A standard mutex type (std::mutex, std::recursive_mutex) with capability attributes.
template <typename Native>
class CAPABILITY("mutex") AnnotatedMutex {
  public:
    AnnotatedMutex() = default;
    AnnotatedMutex(const AnnotatedMutex&) = delete;
    AnnotatedMutex& operator=(const AnnotatedMutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  private:
    Native mutex_;
};

using Mutex = AnnotatedMutex<std::mutex>;
using RecursiveMutex = AnnotatedMutex<std::recursive_mutex>;

// Holds a Mutex or RecursiveMutex from construction to the end of the scope.
template <typename Lockable>
class SCOPED_CAPABILITY ScopedLock {
  public:
    explicit ScopedLock(Lockable& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~ScopedLock() RELEASE() { mutex_.unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

  private:
    Lockable& mutex_;
};

using MutexLock = ScopedLock<Mutex>;
using RecursiveMutexLock = ScopedLock<RecursiveMutex>;

}  // namespace kavri
