/*
 * Runs TLS 1.3 over TCP sockets with OpenSSL, identifying peers by SHA-256 hex digests of their
 * leaf certificate and public key. TLSCertificate pairs an X509 with its P-256 key and computes
 * both digests once. TLSEndpoint builds one SSL_CTX per endpoint and ties its Settings (server
 * rules, client ALPN list) to the context's lifetime, so the certificate and ALPN callbacks can
 * read them. open makes a TLSSession whose custom BIO reads and writes the socket, and handshake
 * drives it to completion under a deadline. Each session call makes its library call under lock_
 * and waits for socket readiness outside it, so close can run from another thread.
 */
#include "programs/kavri-transport/TransportTLS.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "platform/crypto/CryptoError.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/StreamDescriptors.hpp"
#include "platform/system/TcpSockets.hpp"

namespace kavri {

namespace {

// Any false condition drops the library's queued errors and throws one generic failure, so callers
// chain checks with && and stop at the first false term.
void require(bool condition) {
    if (!condition) {
        ERR_clear_error();
        throw CryptoError(CryptoError::Case::libraryFailure);
    }
}

std::string sha256Hex(const unsigned char* bytes, int count) {
    return Sha256::hexDigest(
        std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count)));
}

// The digest of the DER encoding that encode (one of OpenSSL's i2d functions) gives of value.
template <class Value>
std::string derSHA256(int (*encode)(const Value*, unsigned char**), const Value* value) {
    unsigned char* der = nullptr;
    // Given a null output pointer, an i2d function allocates the buffer itself and returns its
    // length, or a non-positive value on failure.
    const int count = encode(value, &der);
    require(count > 0);
    std::string digest = sha256Hex(der, count);
    // The buffer came from the library's allocator, so it goes back through OPENSSL_free.
    OPENSSL_free(der);
    return digest;
}

std::string certificateSHA256(X509* certificate) {
    return derSHA256(i2d_X509, certificate);
}

std::string publicKeySHA256(X509* certificate) {
    // The key is borrowed from the certificate and not freed here. Hashing its
    // SubjectPublicKeyInfo gives the same digest for every certificate that carries the same key.
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    require(key != nullptr);
    return derSHA256(i2d_PUBKEY, key);
}

// The library's byte source and sink over a non-blocking socket, so that a peer that left gives
// an error rather than SIGPIPE.
const FileDescriptor& socketOf(BIO* bio) {
    // The data pointer is the session's own socket_ member, set in the TLSSession constructor.
    return *static_cast<const FileDescriptor*>(BIO_get_data(bio));
}

int sendBytes(BIO* bio, const char* bytes, int count) {
    // A would-block write returns -1 with the retry flag so the library reports WANT_WRITE; an
    // error returns -1 without it, which the library treats as fatal. A partial send of 40 of 100
    // bytes returns 40, and the library calls again for the rest.
    BIO_clear_retry_flags(bio);
    try {
        const auto sent = TcpSockets::sendNow(
            socketOf(bio), std::span(reinterpret_cast<const std::uint8_t*>(bytes),
                                     static_cast<std::size_t>(count)));
        // The count check keeps a zero-byte write from being reported as would-block.
        if (sent == 0 && count > 0) {
            BIO_set_retry_write(bio);
            return -1;
        }
        return static_cast<int>(sent);
    } catch (const SystemError&) {
        return -1;
    }
}

int receiveBytes(BIO* bio, char* buffer, int count) {
    BIO_clear_retry_flags(bio);
    try {
        const auto received = TcpSockets::receiveNow(
            socketOf(bio),
            std::span(reinterpret_cast<std::uint8_t*>(buffer), static_cast<std::size_t>(count)));
        // An empty result means no data yet and becomes a read retry; a present zero is passed
        // through as end of stream.
        if (!received) {
            BIO_set_retry_read(bio);
            return -1;
        }
        return static_cast<int>(*received);
    } catch (const SystemError&) {
        return -1;
    }
}

long controlBytes(BIO*, int command, long, void*) {
    // The library flushes after writing records, so flush must report success; other commands
    // report 0.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* socketMethod() {
    // Built once on first use and kept for the process, shared by every session's BIO.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kavri socket");
        require(made != nullptr && BIO_meth_set_write(made, sendBytes) == 1 &&
                BIO_meth_set_read(made, receiveBytes) == 1 &&
                BIO_meth_set_ctrl(made, controlBytes) == 1);
        return made;
    }();
    return method;
}

[[noreturn]] void refuseHandshake() {
    ERR_clear_error();
    throw SystemError("complete the TLS handshake", ECONNABORTED);
}

}  // namespace

struct TLSEndpoint::Settings {
    TLSServerRules rules;
    std::vector<unsigned char> offeredProtocols;  // the client's list in the library's form
};

namespace {

// Chains are not checked: a certificate is admitted by its key alone.
int checkCertificate(X509_STORE_CTX* store, void* argument) {
    // Replaces chain verification entirely: returning 1 admits the peer and 0 fails the handshake.
    const auto* settings = static_cast<const TLSEndpoint::Settings*>(argument);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf == nullptr) return 0;
    if (!settings->rules.admitsClientKey) return 1;
    try {
        // A throw from the digest or the predicate rejects the certificate instead of escaping
        // into the library.
        return settings->rules.admitsClientKey(publicKeySHA256(leaf)) ? 1 : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

// Scans the client's length-prefixed list for the one wanted name. For offered bytes
// 2,h,2,8,http/1.1 (12 bytes) and wanted "http/1.1": at 0 the length is 2 with no match, at 3 the
// length is 8 and 3+1+8=12 fits, so out points at offset 4.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* offered, unsigned int offeredLength, void* argument) {
    const auto* settings = static_cast<const TLSEndpoint::Settings*>(argument);
    // With no protocol configured, NOACK lets the handshake go on without ALPN.
    if (!settings->rules.applicationProtocol) return SSL_TLSEXT_ERR_NOACK;
    const std::string& wanted = *settings->rules.applicationProtocol;
    for (unsigned int at = 0; at < offeredLength;) {
        const unsigned int length = offered[at];
        // An entry running past the list's end stops the scan and falls through to the fatal
        // alert.
        if (at + 1 + length > offeredLength) break;
        if (std::string_view(reinterpret_cast<const char*>(offered + at + 1), length) == wanted) {
            *out = offered + at + 1;
            *outLength = static_cast<unsigned char>(length);
            return SSL_TLSEXT_ERR_OK;
        }
        at += 1 + length;
    }
    // A client that offers names but not the wanted one fails the handshake with an alert.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

std::shared_ptr<SSL_CTX> newContext(bool server,
                                    const std::shared_ptr<TLSEndpoint::Settings>& settings) {
    SSL_CTX* raw = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    require(raw != nullptr);
    // The settings live as long as the context whose callbacks read them.
    std::shared_ptr<SSL_CTX> context(raw, [settings](SSL_CTX* context) { SSL_CTX_free(context); });
    // Only TLS 1.3 is negotiated, on both ends.
    require(SSL_CTX_set_min_proto_version(raw, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) == 1);
    // Tickets, the session cache and ticket count are all off, so every connection runs a full
    // handshake and checkCertificate sees every peer. Ignoring an unexpected EOF makes a peer that
    // closes without close_notify read as an ordinary end of stream.
    SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
    require(SSL_CTX_set_num_tickets(raw, 0) == 1);
    SSL_CTX_set_cert_verify_callback(raw, checkCertificate, settings.get());
    return context;
}

void present(SSL_CTX* context, const TLSCertificate& certificate) {
    // The last check confirms the private key matches the certificate's public key.
    require(SSL_CTX_use_certificate(context, certificate.libraryCertificate()) == 1 &&
            SSL_CTX_use_PrivateKey(context, certificate.key().libraryKey().get()) == 1 &&
            SSL_CTX_check_private_key(context) == 1);
}

}  // namespace

// Both digests are computed once here, so the accessors need no further library calls.
TLSCertificate::TLSCertificate(std::shared_ptr<X509> certificate, P256PrivateKey key)
    : certificate_(std::move(certificate)),
      key_(std::move(key)),
      leafSHA256_(certificateSHA256(certificate_.get())),
      keySHA256_(publicKeySHA256(certificate_.get())) {}

TLSCertificate TLSCertificate::selfSigned(const P256PrivateKey& key,
                                          const std::string& commonName) {
    std::shared_ptr<X509> certificate(X509_new(), X509_free);
    require(certificate != nullptr);
    X509* raw = certificate.get();
    // A random serial of at most 127 bits stays positive and within X.509's 20-octet limit.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
    require(serial != nullptr &&
            BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1);
    // Version value 2 means an X.509 v3 certificate. notBefore is set one hour back to tolerate
    // clock skew between peers, and notAfter ten years ahead.
    require(X509_set_version(raw, 2) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(raw)) != nullptr &&
            X509_gmtime_adj(X509_getm_notBefore(raw), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(raw), 10L * 365 * 24 * 3600) != nullptr &&
            X509_set_pubkey(raw, key.libraryKey().get()) == 1);
    X509_NAME* name = X509_get_subject_name(raw);
    // Length -1 makes the library measure the name from c_str, so it ends at the first NUL byte.
    // Issuer equals subject and the key signs its own certificate.
    require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                       -1, -1, 0) == 1 &&
            X509_set_issuer_name(raw, name) == 1 &&
            X509_sign(raw, key.libraryKey().get(), EVP_sha256()) > 0);
    return TLSCertificate(std::move(certificate), key);
}

TLSEndpoint::TLSEndpoint(std::shared_ptr<SSL_CTX> context, std::shared_ptr<Settings> settings,
                         bool server)
    : context_(std::move(context)), settings_(std::move(settings)), server_(server) {}

TLSEndpoint TLSEndpoint::server(const TLSCertificate& certificate, TLSServerRules rules) {
    auto settings = std::make_shared<Settings>(Settings{std::move(rules), {}});
    auto context = newContext(true, settings);
    present(context.get(), certificate);
    // A client certificate is mandatory; checkCertificate then decides by its key digest.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Registered even without a configured protocol; selectProtocol then answers NOACK.
    SSL_CTX_set_alpn_select_cb(context.get(), selectProtocol, settings.get());
    return TLSEndpoint(std::move(context), std::move(settings), true);
}

TLSEndpoint TLSEndpoint::client(const std::optional<TLSCertificate>& certificate,
                                std::optional<std::string> applicationProtocol) {
    auto settings = std::make_shared<Settings>();
    if (applicationProtocol) {
        // The library's form: the name's length in one byte, then the name.
        auto& offered = settings->offeredProtocols;
        // Every byte is first set to the length, then the name overwrites bytes from index 1: "h2"
        // gives {2,2,2}, then {2,'h','2'}.
        offered.assign(1 + applicationProtocol->size(),
                       static_cast<unsigned char>(applicationProtocol->size()));
        std::copy(applicationProtocol->begin(), applicationProtocol->end(), offered.begin() + 1);
    }
    auto context = newContext(false, settings);
    if (certificate) present(context.get(), *certificate);
    // The server must present a certificate, which checkCertificate then judges.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    if (!settings->offeredProtocols.empty()) {
        // Unlike most of the library, 0 means success here.
        require(SSL_CTX_set_alpn_protos(
                    context.get(), settings->offeredProtocols.data(),
                    static_cast<unsigned int>(settings->offeredProtocols.size())) == 0);
    }
    return TLSEndpoint(std::move(context), std::move(settings), false);
}

std::unique_ptr<TLSSession> TLSEndpoint::handshake(FileDescriptor socket) const {
    auto session = open(std::move(socket));
    handshake(*session);
    return session;
}

// The session is returned before any handshake, so another thread can close it while a handshake
// waits; the loop sees closed_ on its next turn.
std::unique_ptr<TLSSession> TLSEndpoint::open(FileDescriptor socket) const {
    return std::unique_ptr<TLSSession>(new TLSSession(context_, std::move(socket)));
}

void TLSEndpoint::handshake(TLSSession& session) const {
    session.handshake(server_, handshakeTimeout);
    // The library skips the selection callback when the client sends no ALPN, so the handshake can
    // succeed with nothing agreed; this check refuses that case too.
    if (server_ && settings_->rules.applicationProtocol) {
        const unsigned char* agreed = nullptr;
        unsigned int length = 0;
        {
            MutexLock hold(session.lock_);
            SSL_get0_alpn_selected(session.ssl_, &agreed, &length);
        }
        if (agreed == nullptr || std::string_view(reinterpret_cast<const char*>(agreed), length) !=
                                     *settings_->rules.applicationProtocol) {
            session.close();
            refuseHandshake();
        }
    }
}

// socket_ must not move after this, since the BIO keeps its address; sessions are only made
// through new and held by pointer.
TLSSession::TLSSession(std::shared_ptr<SSL_CTX> context, FileDescriptor socket)
    : context_(std::move(context)), socket_(std::move(socket)) {
    MutexLock hold(lock_);
    ssl_ = SSL_new(context_.get());
    require(ssl_ != nullptr);
    BIO* bio = BIO_new(socketMethod());
    require(bio != nullptr);
    BIO_set_data(bio, &socket_);
    // Marking the BIO initialised lets the library call its read and write functions.
    BIO_set_init(bio, 1);
    // The session owns the source and sink from here.
    SSL_set_bio(ssl_, bio, bio);
}

TLSSession::~TLSSession() {
    // close runs first so close_notify can still go out through ssl_ before it is freed.
    close();
    MutexLock hold(lock_);
    SSL_free(ssl_);
}

void TLSSession::handshake(bool server, std::chrono::milliseconds timeout) {
    // Non-blocking mode makes the BIO report would-block instead of stalling while lock_ is held.
    TcpSockets::setNonBlocking(socket_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int want = 0;
        {
            MutexLock hold(lock_);
            if (closed_) refuseHandshake();
            ERR_clear_error();
            const int result = server ? SSL_accept(ssl_) : SSL_connect(ssl_);
            if (result == 1) break;
            want = SSL_get_error(ssl_, result);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Any error other than want-read or want-write, an expired deadline, or a failed wait
        // closes the session and refuses. With a 5000 ms timeout and 4200 ms used, the wait gets
        // 800 ms.
        if ((want != SSL_ERROR_WANT_READ && want != SSL_ERROR_WANT_WRITE) || left.count() <= 0 ||
            !await(want, static_cast<int>(left.count()))) {
            close();
            refuseHandshake();
        }
    }
    MutexLock hold(lock_);
    X509* local = SSL_get_certificate(ssl_);
    if (local != nullptr) localLeafSHA256_ = certificateSHA256(local);
    // get1 takes a reference, released by X509_free; the local certificate from get0-style
    // SSL_get_certificate is borrowed.
    X509* peer = SSL_get1_peer_certificate(ssl_);
    if (peer != nullptr) {
        peerLeafSHA256_ = certificateSHA256(peer);
        peerKeySHA256_ = publicKeySHA256(peer);
        X509_free(peer);
    }
}

bool TLSSession::await(int libraryWant, int timeoutMilliseconds) {
    // WANT_WRITE waits for the socket to become writable; any other want waits for it to become
    // readable.
    return TcpSockets::awaitReady(socket_, libraryWant == SSL_ERROR_WANT_WRITE,
                                  timeoutMilliseconds);
}

void TLSSession::setReadDeadline(std::chrono::steady_clock::time_point deadline) {
    MutexLock hold(lock_);
    readDeadline_ = deadline;
}

std::size_t TLSSession::readSome(std::span<std::uint8_t> buffer) {
    for (;;) {
        int want = 0;
        int waitMilliseconds = -1;
        {
            MutexLock hold(lock_);
            if (closed_) return 0;
            if (readDeadline_) {
                // Rounding up means 0.3 ms left waits 1 ms instead of counting as expired.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    *readDeadline_ - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    throw SystemError("read from the TLS connection in time", ETIMEDOUT);
                }
                waitMilliseconds = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
            }
            ERR_clear_error();
            std::size_t count = 0;
            // With unexpected EOF ignored, both close_notify and a plain peer close end up as
            // ZERO_RETURN and a 0 result.
            if (SSL_read_ex(ssl_, buffer.data(), buffer.size(), &count) == 1) return count;
            want = SSL_get_error(ssl_, 0);
            if (want == SSL_ERROR_ZERO_RETURN) return 0;
            if (want != SSL_ERROR_WANT_READ && want != SSL_ERROR_WANT_WRITE) {
                ERR_clear_error();
                throw SystemError("read from the TLS connection", ECONNRESET);
            }
        }
        // The wait's result is ignored; the next turn rechecks closed_ and the deadline and
        // retries the read.
        await(want, waitMilliseconds);
    }
}

void TLSSession::writeAll(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        int want = 0;
        {
            MutexLock hold(lock_);
            if (closed_) throw SystemError("write to the TLS connection", EPIPE);
            ERR_clear_error();
            std::size_t count = 0;
            if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &count) == 1) {
                // Each success drops the bytes written, and the loop ends when the span is empty.
                bytes = bytes.subspan(count);
                continue;
            }
            want = SSL_get_error(ssl_, 0);
            if (want != SSL_ERROR_WANT_READ && want != SSL_ERROR_WANT_WRITE) {
                ERR_clear_error();
                throw SystemError("write to the TLS connection", EPIPE);
            }
        }
        // Writes have no deadline; -1 is passed through as the wait's timeout.
        await(want, -1);
    }
}

void TLSSession::close() noexcept {
    {
        MutexLock hold(lock_);
        // Repeated calls return here, which makes close safe to call from the destructor after an
        // explicit close.
        if (closed_) return;
        closed_ = true;
        // close_notify is sent only after a finished handshake; one SSL_shutdown call sends it
        // without waiting for the peer's reply.
        if (ssl_ != nullptr && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
        ERR_clear_error();
    }
    // The socket is shut after the lock is released; readSome then returns 0 and writeAll throws
    // EPIPE on their next turn.
    shutdownBoth(socket_);
}

}  // namespace kavri
