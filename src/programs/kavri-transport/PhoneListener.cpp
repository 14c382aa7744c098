/*
 * Opens a listening TCP socket when constructed and starts one accepting thread, which gives each
 * accepted connection its own thread to open a TLS session, run its handshake and then the
 * service. Connections sit in a list guarded by lock_; each records its session once opened and
 * sets a finished flag as its thread ends. The accepting thread joins finished threads before it
 * adds the next connection. stop() sets stopped_, shuts the listening socket, closes known
 * sessions, joins the acceptor and then every connection thread.
 */
#include "programs/kavri-transport/PhoneListener.hpp"

#include "logging/KavriLog.hpp"
#include "platform/system/StreamDescriptors.hpp"
#include "platform/system/TcpSockets.hpp"

namespace kavri {

PhoneListener::PhoneListener(const std::string& address, std::uint16_t port, TLSEndpoint endpoint,
                             Serve serve,
                             std::optional<std::chrono::steady_clock::duration> readLimit)
    : listener_(TcpSockets::listen(address, port)),
      port_(TcpSockets::localPort(listener_)),
      endpoint_(std::move(endpoint)),
      serve_(std::move(serve)),
      readLimit_(readLimit) {
    // Started last, once every member the loop reads has been initialised.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

PhoneListener::~PhoneListener() {
    stop();
}

void PhoneListener::acceptLoop() {
    for (;;) {
        FileDescriptor socket;
        try {
            socket = TcpSockets::accept(listener_);
        } catch (const std::exception&) {
            return;  // shut down by stop()
        }
        std::list<Connection> finished;
        MutexLock hold(lock_);
        // Rechecked after accept: if stop() ran meanwhile, the accepted connection is not served.
        if (stopped_) return;
        // Connections that ended give their threads back here, so a long run keeps none.
        for (auto at = connections_.begin(); at != connections_.end();) {
            // Taken before the splice, because splicing moves the node into finished, and stepping
            // from it would then walk that list.
            const auto next = std::next(at);
            if (at->finished) finished.splice(finished.end(), connections_, at);
            at = next;
        }
        for (auto& connection : finished) connection.thread.join();
        connections_.emplace_back();
        // List iterators stay valid through other insertions and erasures, so the thread can use
        // self until its node is spliced out.
        const auto self = std::prev(connections_.end());
        self->thread = std::thread([this, self, socket = std::move(socket)]() mutable {
            serveConnection(std::move(socket), self);
        });
    }
}

void PhoneListener::serveConnection(FileDescriptor socket, std::list<Connection>::iterator self) {
    std::shared_ptr<TLSSession> session;
    try {
        session = endpoint_.open(std::move(socket));
    } catch (const std::exception& error) {
        KavriLog::warning("link", "a connection could not be taken", error);
    }
    bool serving = false;
    {
        MutexLock hold(lock_);
        // Known before its handshake, so that stop() can end that too.
        if (session && !stopped_) {
            self->session = session;
            serving = true;
        }
    }
    if (serving) serveHandshaken(*session);
    MutexLock hold(lock_);
    // Set under the lock as the last step, so the accept loop joins this thread only once it is
    // about to end.
    self->finished = true;
}

void PhoneListener::serveHandshaken(TLSSession& session) {
    try {
        endpoint_.handshake(session);
    } catch (const std::exception&) {
        KavriLog::info("link", "a connection was refused in its handshake");
        return;
    }
    // The deadline is fixed once, from the handshake's end: with a 200 ms limit, every read fails
    // 200 ms later, however active the peer.
    if (readLimit_) session.setReadDeadline(std::chrono::steady_clock::now() + *readLimit_);
    serve_(session);
    session.close();
}

void PhoneListener::stop() noexcept {
    std::list<Connection> ending;
    {
        MutexLock hold(lock_);
        // A second call, such as the destructor's after an explicit stop(), returns at once.
        if (stopped_) return;
        stopped_ = true;
        // A blocked accept then throws, which ends acceptLoop.
        shutdownBoth(listener_);
        for (auto& connection : connections_) {
            // Closes sessions still in their handshake or service, so their threads can return.
            if (connection.session) connection.session->close();
        }
    }
    // Joined outside the lock, since acceptLoop takes lock_.
    if (acceptor_.joinable()) acceptor_.join();
    {
        MutexLock hold(lock_);
        // The threads are joined after the lock is released, because each one takes lock_ to mark
        // itself finished.
        ending.splice(ending.end(), connections_);
    }
    for (auto& connection : ending) {
        if (connection.session) connection.session->close();
        if (connection.thread.joinable()) connection.thread.join();
    }
}

}  // namespace kavri
