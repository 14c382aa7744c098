#include "programs/kavri-transport/PhoneListener.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "platform/errors/SystemError.hpp"
#include "platform/system/CountingSignal.hpp"
#include "platform/system/TcpSockets.hpp"

namespace kavri::phonelistenertest {
namespace {

// Well short of the handshake's own limit, so a stop that waits for it shows.
constexpr auto promptly = std::chrono::seconds(5);

struct Rig {
    TLSCertificate computer = TLSCertificate::selfSigned(P256PrivateKey::generate(), "Computer");
    TLSCertificate phone = TLSCertificate::selfSigned(P256PrivateKey::generate(), "Phone");
    CountingSignal served;
    std::atomic<int> readError{0};

    // A listener whose service reads once and notes how the read ended.
    std::unique_ptr<PhoneListener> listen(
        std::optional<std::chrono::steady_clock::duration> readLimit = std::nullopt) {
        return std::make_unique<PhoneListener>(
            "127.0.0.1", 0, TLSEndpoint::server(computer, {}),
            [this](TLSSession& session) {
                std::uint8_t byte = 0;
                try {
                    session.readSome(std::span(&byte, 1));
                } catch (const SystemError& error) {
                    readError = error.errorNumber();
                }
                served.release();
            },
            readLimit);
    }

    std::unique_ptr<TLSSession> connect(const PhoneListener& listener) {
        return TLSEndpoint::client(phone, std::nullopt)
            .handshake(TcpSockets::connect("127.0.0.1", listener.port()));
    }
};

TEST(PhoneListener, StopEndsAConnectionStillInItsHandshake) {
    Rig rig;
    auto listener = rig.listen();
    // Connects and says nothing, so its handshake waits; a second connection, served in turn,
    // shows that the first was taken.
    const auto silent = TcpSockets::connect("127.0.0.1", listener->port());
    const auto session = rig.connect(*listener);
    session->close();
    ASSERT_TRUE(rig.served.tryAcquireFor(std::chrono::seconds(10)));

    const auto started = std::chrono::steady_clock::now();
    listener->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, promptly);
}

TEST(PhoneListener, APeerThatStallsLosesItsConnectionAtTheReadLimit) {
    Rig rig;
    auto listener = rig.listen(std::chrono::milliseconds(200));
    const auto session = rig.connect(*listener);
    ASSERT_TRUE(rig.served.tryAcquireFor(std::chrono::seconds(10)));
    EXPECT_EQ(rig.readError, ETIMEDOUT);
    // The computer closed its end.
    std::uint8_t byte = 0;
    try {
        EXPECT_EQ(session->readSome(std::span(&byte, 1)), 0u);
    } catch (const SystemError&) {
    }
}

}  // namespace
}  // namespace kavri::phonelistenertest
