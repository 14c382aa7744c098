/*
 * Runs a byte stream over a reading and a writing descriptor. start() stores onEnd and launches a
 * detached, named reader thread; that thread holds the stream through shared_from_this and passes
 * each chunk to onBytes. Writes go straight to the writing descriptor from the caller's thread,
 * and each one is counted in writesInFlight_ so close() can leave the closing to the last write.
 * closed_, delivering_ and onEnd_ under lock_ decide who ends the stream: finish() takes onEnd_
 * once, so whichever of the reader thread and close() reaches it first runs it.
 */
#include "channels/relay/DesktopFileHandleStream.hpp"

#include <pthread.h>

#include <cerrno>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "logging/KavriLog.hpp"
#include "platform/errors/SystemError.hpp"

namespace kavri {

namespace {

// Each read takes at most this many bytes into one buffer, reused for the whole loop.
constexpr std::size_t chunkBytes = 65'536;
constexpr std::size_t threadNameBytes = 15;  // Linux's limit without the final zero

// The name cut to the thread name limit, never inside a UTF-8 sequence.
std::string threadName(const std::string& name) {
    if (name.size() <= threadNameBytes) return name;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) at the cut, so a split character is
    // dropped whole; an ASCII name such as "a-rather-long-thread-name" simply becomes
    // "a-rather-long-t".
    std::size_t cut = threadNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut);
}

}  // namespace

// socket_ is read from writing before writing_ takes it over, which holds because the header
// declares socket_ before writing_.
DesktopFileHandleStream::DesktopFileHandleStream(FileDescriptor reading, FileDescriptor writing,
                                                 std::string name)
    : reading_(std::move(reading)),
      name_(threadName(name)),
      socket_(isSocket(writing)),
      writing_(std::move(writing)) {}

std::shared_ptr<DesktopFileHandleStream> DesktopFileHandleStream::make(FileDescriptor reading,
                                                                       FileDescriptor writing,
                                                                       std::string name) {
    // Built with new because the constructor is private; the stream must be owned by a shared_ptr
    // for start()'s shared_from_this to work.
    return std::shared_ptr<DesktopFileHandleStream>(
        new DesktopFileHandleStream(std::move(reading), std::move(writing), std::move(name)));
}

std::shared_ptr<DesktopFileHandleStream> DesktopFileHandleStream::overSocket(FileDescriptor socket,
                                                                             std::string name) {
    // The duplicate becomes the reading descriptor and the original the writing one, so close()
    // can shut the socket down through writing_ while the reader blocks on its own descriptor.
    FileDescriptor reading = duplicateDescriptor(socket);
    return make(std::move(reading), std::move(socket), std::move(name));
}

void DesktopFileHandleStream::start(OnBytes onBytes, OnEnd onEnd) {
    {
        MutexLock guard(lock_);
        // Stored before the thread starts, so a reader that ends at once still finds onEnd.
        onEnd_ = std::move(onEnd);
    }
    try {
        std::thread([self = shared_from_this(), onBytes = std::move(onBytes)] {
            pthread_setname_np(pthread_self(), self->name_.c_str());
            self->readLoop(onBytes);
        }).detach();
    } catch (const std::exception& error) {
        KavriLog::error("host", "relay reader thread not started", error);
        // No reader thread runs, so the end is signalled here, on the caller's thread.
        finish();
    }
}

void DesktopFileHandleStream::readLoop(const OnBytes& onBytes) {
    std::vector<std::uint8_t> buffer(chunkBytes);
    while (true) {
        std::size_t count = 0;
        try {
            count = readSome(reading_, buffer);
        } catch (const SystemError&) {
            break;  // a failed read ends the stream as end of file does
        }
        // A zero count is end of file; a failed beginDelivery means close() came first, and the
        // chunk just read is dropped.
        if (count == 0 || !beginDelivery()) break;
        onBytes(std::span<const std::uint8_t>(buffer.data(), count));
        // close() ran during the delivery and left the end to this thread, so reading stops and
        // the loop ends the stream below.
        if (!endDelivery()) break;
    }
    finish();
}

bool DesktopFileHandleStream::beginDelivery() {
    MutexLock guard(lock_);
    if (closed_) return false;
    ++delivering_;
    return true;
}

bool DesktopFileHandleStream::endDelivery() {
    MutexLock guard(lock_);
    --delivering_;
    return !closed_;
}

void DesktopFileHandleStream::finish() {
    OnEnd onEnd;
    {
        MutexLock guard(lock_);
        // Taking onEnd_ leaves null behind, so a second finish() from the other side calls
        // nothing; onEnd then runs without lock_ held.
        onEnd = std::exchange(onEnd_, nullptr);
    }
    if (onEnd) onEnd();
}

void DesktopFileHandleStream::write(std::span<const std::uint8_t> bytes) {
    const FileDescriptor* writing = nullptr;
    {
        MutexLock guard(lock_);
        if (closed_) throw SystemError("write to a closed stream", EPIPE);
        ++writesInFlight_;
        writing = &writing_;  // stays open until releaseWriter()
    }
    try {
        // The send runs outside lock_, so close() can proceed meanwhile; the counted write keeps
        // writing_ open until releaseWriter().
        sendAll(*writing, bytes);
    } catch (...) {
        releaseWriter();
        throw;
    }
    releaseWriter();
}

std::size_t DesktopFileHandleStream::writeWithoutWaiting(
    std::span<const std::uint8_t> bytes) noexcept {
    if (!socket_) return 0;
    const FileDescriptor* writing = nullptr;
    {
        MutexLock guard(lock_);
        if (closed_) return 0;
        ++writesInFlight_;
        writing = &writing_;  // stays open until releaseWriter()
    }
    const auto written = sendWithoutWaiting(*writing, bytes);
    releaseWriter();
    return written;
}

void DesktopFileHandleStream::releaseWriter() {
    MutexLock guard(lock_);
    // The last write to finish after close() closes the descriptor that close() left open.
    if (--writesInFlight_ == 0 && closed_) writing_.reset();
}

void DesktopFileHandleStream::close() noexcept {
    {
        MutexLock guard(lock_);
        const bool wasClosed = std::exchange(closed_, true);
        if (!wasClosed) {
            // Shut down first: with two descriptors of one socket, closing one sends no end.
            if (socket_) shutdownBoth(writing_);
            // With a write in flight the descriptor stays open and releaseWriter() closes it
            // later.
            if (writesInFlight_ == 0) writing_.reset();
        }
        // A chunk being delivered ends the stream when its delivery returns, so the end never
        // overtakes it.
        if (delivering_ > 0) return;
    }
    // A second close() also reaches here, but finds onEnd_ already taken.
    finish();
}

}  // namespace kavri
