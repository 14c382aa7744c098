/*
 * Exercises the TLS endpoints over loopback TCP. A link server pins the phone's key digest and
 * requires the operational protocol; it exchanges bytes both ways with a pinned client. It refuses
 * a stranger's key, a missing certificate, and a wrong or missing protocol before any application
 * byte passes. A pairing server with empty rules admits any client certificate but still requires
 * one. Each connection runs the client's handshake on its own thread while this thread accepts and
 * runs the server's, since each handshake waits on the other's messages.
 */
#include "programs/kavri-transport/TransportTLS.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "backend/pairing/PairingMessages.hpp"
#include "backend/protocol/CompanionPrivateBetaWireProtocol.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/TcpSockets.hpp"

namespace kavri::transporttlstest {
namespace {

const std::string alpn(CompanionPrivateBetaWireProtocol::operationalALPN);

struct Ends {
    std::unique_ptr<TLSSession> server;
    // Set to the caught errno when the server's handshake throws; left empty when it succeeds.
    std::optional<int> serverRefusal;  // errno of the server's refused handshake
    std::unique_ptr<TLSSession> client;
    bool clientRefused = false;
};

// One loopback connection through both endpoints' handshakes.
Ends connect(const TLSEndpoint& server, const TLSEndpoint& client) {
    // Port 0 lets the system pick a free port, which localPort reads back for the client.
    const FileDescriptor listener = TcpSockets::listen("127.0.0.1", 0);
    const auto port = TcpSockets::localPort(listener);
    // The lambda captures client and port by reference; get() below waits for it before either
    // goes out of scope. A client-side SystemError becomes nullptr.
    auto clientSide = std::async(std::launch::async, [&]() -> std::unique_ptr<TLSSession> {
        try {
            return client.handshake(TcpSockets::connect("127.0.0.1", port));
        } catch (const SystemError&) {
            return nullptr;
        }
    });
    Ends ends;
    try {
        ends.server = server.handshake(TcpSockets::accept(listener));
    } catch (const SystemError& error) {
        ends.serverRefusal = error.errorNumber();
    }
    ends.client = clientSide.get();
    ends.clientRefused = ends.client == nullptr;
    return ends;
}

// What a client reads first: nothing, the connection's end, or a failure.
bool clientReadsNothing(TLSSession& client) {
    std::uint8_t byte = 0;
    try {
        // Under TLS 1.3 the client can finish its handshake before the server checks its
        // certificate, so a refused client may hold a session. End of stream or a failed read both
        // count as no application byte received.
        return client.readSome(std::span(&byte, 1)) == 0;
    } catch (const SystemError&) {
        return true;
    }
}

struct Keys {
    P256PrivateKey computer = P256PrivateKey::generate();
    P256PrivateKey phone = P256PrivateKey::generate();
    TLSCertificate computerCertificate = TLSCertificate::selfSigned(computer, "Kavri companion");
    TLSCertificate phoneCertificate = TLSCertificate::selfSigned(phone, "Test phone");

    TLSEndpoint linkServer() const {
        // The pin is the digest of the phone's public key; the first test checks that it equals
        // the session's peerKeySHA256.
        const std::string pinned = pairingTLSKeySHA256(phone.publicKey().x963());
        return TLSEndpoint::server(
            computerCertificate, {alpn, [pinned](std::string_view key) { return key == pinned; }});
    }
};

TEST(TransportTLS, APinnedPhoneExchangesBytesBothWays) {
    Keys keys;
    auto ends = connect(keys.linkServer(), TLSEndpoint::client(keys.phoneCertificate, alpn));
    ASSERT_TRUE(ends.server && ends.client);

    // Both sides see the same certificates; the pinned digest is the key's own.
    EXPECT_EQ(ends.server->peerKeySHA256(), pairingTLSKeySHA256(keys.phone.publicKey().x963()));
    EXPECT_EQ(ends.server->peerLeafSHA256(), keys.phoneCertificate.leafSHA256());
    EXPECT_EQ(ends.client->peerLeafSHA256(), keys.computerCertificate.leafSHA256());
    EXPECT_EQ(ends.client->peerKeySHA256(), keys.computerCertificate.keySHA256());
    EXPECT_EQ(ends.server->localLeafSHA256(), keys.computerCertificate.leafSHA256());

    // 100 000 bytes span several TLS records, so the byte counts of writeAll and readSome differ.
    // Writing on another thread keeps a full socket buffer from stalling this thread's reads.
    const std::vector<std::uint8_t> sent(100'000, 0x42);
    auto writer = std::async(std::launch::async, [&] { ends.client->writeAll(sent); });
    std::vector<std::uint8_t> received;
    std::vector<std::uint8_t> buffer(16'384);
    while (received.size() < sent.size()) {
        const auto count = ends.server->readSome(buffer);
        // A 0 here would mean the connection ended before all bytes arrived.
        ASSERT_GT(count, 0u);
        received.insert(received.end(), buffer.begin(), buffer.begin() + count);
    }
    writer.get();
    EXPECT_EQ(received, sent);

    ends.server->writeAll(std::vector<std::uint8_t>{1, 2, 3});
    std::array<std::uint8_t, 3> answer{};
    EXPECT_EQ(ends.client->readSome(answer), 3u);
    // Closing the client ends the connection both ways, so the server's next read returns 0
    // instead of waiting.
    ends.client->close();
    EXPECT_EQ(ends.server->readSome(buffer), 0u);
}

TEST(TransportTLS, TheLinkClosesBeforeAnyByteForAnUnpinnedKeyNoCertificateOrAnotherProtocol) {
    Keys keys;
    const auto stranger = TLSCertificate::selfSigned(P256PrivateKey::generate(), "Another phone");
    struct Case {
        const char* name;
        TLSEndpoint client;
    };
    const Case cases[] = {
        {"unpinned key", TLSEndpoint::client(stranger, alpn)},
        {"no certificate", TLSEndpoint::client(std::nullopt, alpn)},
        {"another protocol", TLSEndpoint::client(keys.phoneCertificate, "http/1.1")},
        {"no protocol", TLSEndpoint::client(keys.phoneCertificate, std::nullopt)},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        auto ends = connect(keys.linkServer(), each.client);
        // Every case must fail on the server side with ECONNABORTED, whatever the client saw.
        EXPECT_EQ(ends.server, nullptr);
        EXPECT_EQ(ends.serverRefusal, ECONNABORTED);
        if (ends.client) {
            EXPECT_TRUE(clientReadsNothing(*ends.client));
        }
    }
}

TEST(TransportTLS, ThePairingPortTakesAnyPhoneCertificateButRequiresOne) {
    Keys keys;
    // Empty rules require no protocol and admit any key, so a client offering no protocol is
    // accepted.
    const auto pairing = TLSEndpoint::server(keys.computerCertificate, {});
    auto ends = connect(pairing, TLSEndpoint::client(keys.phoneCertificate, std::nullopt));
    ASSERT_NE(ends.server, nullptr);
    EXPECT_EQ(ends.server->peerLeafSHA256(), keys.phoneCertificate.leafSHA256());

    // Even with empty rules, a client without a certificate is refused.
    auto refused = connect(pairing, TLSEndpoint::client(std::nullopt, std::nullopt));
    EXPECT_EQ(refused.serverRefusal, ECONNABORTED);
}

}  // namespace
}  // namespace kavri::transporttlstest
