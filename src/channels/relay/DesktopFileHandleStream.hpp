#pragma once
// A relay byte stream over two descriptors, a reading one and a writing one (a socket's two
// duplicates, or the ends of two pipes), with one named reader thread per start.
//
// The reader thread delivers each chunk as it arrives and ends at end of file, on a read error,
// or at the first chunk read after close(); it keeps the stream alive until it ends. onEnd runs
// at most once per start, after every delivered chunk has returned: on the reader thread at the
// end, or on the thread that calls close() while no chunk is being delivered, whichever comes
// first (a close() during a delivery leaves the end to the reader thread once it returns). close()
// of a socket stream shuts the socket down both ways, so the reader thread ends and the peer sees
// the end even when the peer never closes; a pipe stream closes its writing end only, and its
// reader thread ends when the other side closes.

#include <memory>
#include <string>

#include "channels/relay/DesktopRelayByteStream.hpp"
#include "platform/system/Mutex.hpp"
#include "platform/system/StreamDescriptors.hpp"

namespace kavri {

class DesktopFileHandleStream : public DesktopRelayByteStream,
                                public std::enable_shared_from_this<DesktopFileHandleStream> {
  public:
    // name: the reader thread's name, cut to Linux's 15 bytes. Starts nothing.
    static std::shared_ptr<DesktopFileHandleStream> make(FileDescriptor reading,
                                                         FileDescriptor writing, std::string name);
    // A stream over one connected socket (read and written through two duplicates of it).
    // Throws SystemError when the socket cannot be duplicated.
    static std::shared_ptr<DesktopFileHandleStream> overSocket(FileDescriptor socket,
                                                               std::string name);

    // Replaces an earlier onEnd (dropped uncalled) and starts a new reader thread. When no
    // thread can be started the stream ends at once (onEnd is called on this thread).
    void start(OnBytes onBytes, OnEnd onEnd) override;
    // Throws SystemError: EPIPE once the stream is closed, or the write's own failure.
    void write(std::span<const std::uint8_t> bytes) override;
    // A socket stream sends what its buffer takes at once; a pipe stream writes nothing here.
    std::size_t writeWithoutWaiting(std::span<const std::uint8_t> bytes) noexcept override;
    void close() noexcept override;

  private:
    DesktopFileHandleStream(FileDescriptor reading, FileDescriptor writing, std::string name);
    void readLoop(const OnBytes& onBytes);
    void finish();
    // Whether a chunk may be delivered (the stream is open); counts it as being delivered.
    bool beginDelivery();
    // Ends a delivery; whether the reader may read on.
    bool endDelivery();
    void releaseWriter();

    FileDescriptor reading_;
    const std::string name_;
    const bool socket_;
    Mutex lock_;
    // The writing descriptor is closed only when no write is using it, so a write racing
    // close() can never reach a descriptor number the system has handed out again.
    FileDescriptor writing_ GUARDED_BY(lock_);
    int writesInFlight_ GUARDED_BY(lock_) = 0;
    bool closed_ GUARDED_BY(lock_) = false;
    int delivering_ GUARDED_BY(lock_) = 0;
    OnEnd onEnd_ GUARDED_BY(lock_);
};

}  // namespace kavri
