#pragma once
// TLS 1.3 for the phone services: the one place that calls OpenSSL's TLS. Both sides present a
// self-signed certificate over a P-256 key; the server requires the client's certificate and
// either admits any (the pairing port) or only a key whose SubjectPublicKeyInfo digest it admits
// (the link port); a required application protocol must be agreed. Every refusal ends the
// handshake, so no application byte passes. Chains are not checked: both sides know each other
// by key digest, not by authority.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/pairing/CompanionByteStream.hpp"
#include "platform/crypto/P256.hpp"
#include "platform/system/FileDescriptor.hpp"
#include "platform/system/Mutex.hpp"

typedef struct x509_st X509;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kavri {

// A self-signed certificate over a P-256 key. Immutable; any thread.
class TLSCertificate {
  public:
    // Valid from an hour ago for ten years, subject and issuer the common name. Throws
    // CryptoError::libraryFailure.
    static TLSCertificate selfSigned(const P256PrivateKey& key, const std::string& commonName);

    const P256PrivateKey& key() const noexcept { return key_; }
    // The SHA-256 of the certificate's DER form (the pairing's leaf digest).
    const std::string& leafSHA256() const noexcept { return leafSHA256_; }
    // The SHA-256 of its DER SubjectPublicKeyInfo (the link's pinned digest).
    const std::string& keySHA256() const noexcept { return keySHA256_; }
    X509* libraryCertificate() const noexcept { return certificate_.get(); }

  private:
    TLSCertificate(std::shared_ptr<X509> certificate, P256PrivateKey key);
    std::shared_ptr<X509> certificate_;
    P256PrivateKey key_;
    std::string leafSHA256_;
    std::string keySHA256_;
};

// One TLS connection. One reader and one writer may use it at once (the library's calls are
// serialised inside; a waiting read does not hold up a write). Closing wakes both.
class TLSSession final : public CompanionByteStream {
  public:
    ~TLSSession() override;
    TLSSession(const TLSSession&) = delete;
    TLSSession& operator=(const TLSSession&) = delete;

    // 0 once the peer ended the connection or it was closed here. Throws SystemError.
    std::size_t readSome(std::span<std::uint8_t> buffer) override;
    // Throws SystemError (EPIPE once closed).
    void writeAll(std::span<const std::uint8_t> bytes) override;
    // Ends the connection both ways; waiting reads and writes return, and a handshake still
    // running fails. Never throws.
    void close() noexcept override;
    // A read at or after the deadline, or one still waiting then, fails with SystemError
    // (ETIMEDOUT). Any thread.
    void setReadDeadline(std::chrono::steady_clock::time_point deadline);

    const std::string& peerLeafSHA256() const noexcept { return peerLeafSHA256_; }
    const std::string& peerKeySHA256() const noexcept { return peerKeySHA256_; }
    const std::string& localLeafSHA256() const noexcept { return localLeafSHA256_; }

  private:
    friend class TLSEndpoint;
    TLSSession(std::shared_ptr<SSL_CTX> context, FileDescriptor socket);
    void handshake(bool server, std::chrono::milliseconds timeout);
    // Waits until the socket is ready for what the library asked; false once closed.
    bool await(int libraryWant, int timeoutMilliseconds);

    std::shared_ptr<SSL_CTX> context_;
    FileDescriptor socket_;
    Mutex lock_;
    SSL* ssl_ GUARDED_BY(lock_) = nullptr;
    bool closed_ GUARDED_BY(lock_) = false;
    std::optional<std::chrono::steady_clock::time_point> readDeadline_ GUARDED_BY(lock_);
    std::string peerLeafSHA256_;
    std::string peerKeySHA256_;
    std::string localLeafSHA256_;
};

// What a server asks of its clients.
struct TLSServerRules {
    // The application protocol the client must offer; none: no protocol is agreed.
    std::optional<std::string> applicationProtocol;
    // Admits the client's key by its SubjectPublicKeyInfo digest; empty: any key. Called on the
    // handshaking thread; must not throw.
    std::function<bool(std::string_view keySHA256)> admitsClientKey;
};

// A configured side of TLS 1.3 connections. Immutable; any thread.
class TLSEndpoint {
  public:
    // How long a handshake may take before the connection is dropped.
    static constexpr std::chrono::milliseconds handshakeTimeout{10'000};

    // Throws CryptoError::libraryFailure.
    static TLSEndpoint server(const TLSCertificate& certificate, TLSServerRules rules);
    // A client presenting the certificate (none: no certificate) and offering the protocol
    // (none: none). It accepts any server key; the caller compares peerKeySHA256. Throws
    // CryptoError::libraryFailure.
    static TLSEndpoint client(const std::optional<TLSCertificate>& certificate,
                              std::optional<std::string> applicationProtocol);

    // Runs the handshake on a connected socket. Throws SystemError (ECONNABORTED) when it
    // fails or is refused, the socket then closed.
    std::unique_ptr<TLSSession> handshake(FileDescriptor socket) const;
    // The same in two steps, so that another thread may close() the session to end its
    // handshake at once: a session over the socket, not yet shaken hands (throws
    // CryptoError::libraryFailure), then its handshake (throws as above).
    std::unique_ptr<TLSSession> open(FileDescriptor socket) const;
    void handshake(TLSSession& session) const;

    // The rules the library's callbacks read; defined beside them.
    struct Settings;

  private:
    TLSEndpoint(std::shared_ptr<SSL_CTX> context, std::shared_ptr<Settings> settings, bool server);
    std::shared_ptr<SSL_CTX> context_;
    std::shared_ptr<Settings> settings_;
    bool server_;
};

}  // namespace kavri
