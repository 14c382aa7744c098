// Real processes: the built kavri-transport and the test client copied beside it as "kavri" (the
// app), run with scratch data and runtime folders and loopback phone ports. The app's calls go
// through the test client's relay mode; the phone is this test, over real TLS.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "backend/pairing/testing/PairingTestPhone.hpp"
#include "backend/protocol/CompanionPrivateBetaWireProtocol.hpp"
#include "channels/relay/DesktopChannel.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/system/TcpSockets.hpp"
#include "platform/testing/ChildProgram.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "programs/kavri-transport/PairedPhoneFile.hpp"
#include "programs/kavri-transport/TransportTLS.hpp"

namespace kavri::kavritransportprogramtest {
namespace {

namespace fs = std::filesystem;
using testing::ChildProgram;

constexpr auto patience = std::chrono::seconds(30);
const std::string serving = "host: kavri-transport serves its endpoint kavri-transport.sock";
const std::string backend(DesktopChannel::backend);
const std::string alpn(CompanionPrivateBetaWireProtocol::operationalALPN);

// A port free a moment ago.
std::uint16_t freePort() {
    return TcpSockets::localPort(TcpSockets::listen("127.0.0.1", 0));
}

class App {
  public:
    App(const fs::path& program, const std::vector<std::string>& environment)
        : child_(program, {"relay", "kavri-transport"}, environment) {}

    std::string greeting() { return line().get<std::string>(); }
    // The answer line of one backend call.
    Json call(const std::string& method) {
        const std::string tag = std::to_string(++calls_);
        child_.writeLine(
            Json{{"tag", tag}, {"call", backend}, {"method", method}, {"arguments", nullptr}}
                .dump());
        for (;;) {
            Json printed = line();
            if (printed.is_null() || printed.value("tag", "") == tag) return printed;
        }
    }

  private:
    Json line() {
        const auto printed = child_.outputLine(patience);
        EXPECT_TRUE(printed.has_value()) << child_.errors();
        return printed ? Json::parse(*printed) : Json();
    }
    ChildProgram child_;
    int calls_ = 0;
};

class KavriTransportProgramTest : public ::testing::Test {
  protected:
    KavriTransportProgramTest() {
        const auto built = ownProgramFolder();
        fs::copy_file(built / "kavri-transport", programs.path() / "kavri-transport");
        fs::copy_file(built / "kavri-test-client", programs.path() / "kavri");
        fs::create_directory(home.path() / "runtime");
        fs::permissions(home.path() / "runtime", fs::perms::owner_all);
    }

    std::vector<std::string> environment() const {
        return ChildProgram::environmentWith({
            {"XDG_DATA_HOME", (home.path() / "data").string()},
            {"XDG_RUNTIME_DIR", (home.path() / "runtime").string()},
            {"KAVRI_PARENT_PID", std::nullopt},
            {"KAVRI_TEST_PHONE_ADDRESS", "127.0.0.1"},
            {"KAVRI_TEST_PAIRING_PORT", std::to_string(pairingPort)},
            {"KAVRI_TEST_LINK_PORT", std::to_string(linkPort)},
        });
    }

    std::unique_ptr<TLSSession> connectPhone(std::uint16_t port,
                                             const std::optional<TLSCertificate>& certificate,
                                             std::optional<std::string> protocol) {
        return TLSEndpoint::client(certificate, std::move(protocol))
            .handshake(TcpSockets::connect("127.0.0.1", port));
    }

    testing::ScratchFolder programs;
    testing::ScratchFolder home;
    std::uint16_t pairingPort = freePort();
    std::uint16_t linkPort = freePort();
};

TEST_F(KavriTransportProgramTest, TheAppOpensAWindowThePhonePairsAndReachesOnlyThePinnedLink) {
    ChildProgram transport(programs.path() / "kavri-transport", {}, environment());
    ASSERT_TRUE(transport.awaitError(serving, patience)) << transport.errors();
    App app(programs.path() / "kavri", environment());
    ASSERT_EQ(app.greeting(), "connected");

    EXPECT_TRUE(app.call("openPairingWindow").contains("result"));
    const testing::PairingTestPhone phone;
    const auto certificate = TLSCertificate::selfSigned(phone.tls, "Test phone");
    const auto session = connectPhone(pairingPort, certificate, std::nullopt);
    auto paired = std::async(std::launch::async, [&] {
        return phone.pair(*session, session->localLeafSHA256(), session->peerLeafSHA256());
    });
    // The person confirms once the code is shown: until then the call is refused.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!app.call("confirmCodesMatch").contains("result") &&
           std::chrono::steady_clock::now() < deadline) {
    }
    const auto [last, digest] = paired.get();
    ASSERT_TRUE(std::holds_alternative<DesktopPairingPaired>(last));
    const auto kept = PairedPhoneFile(home.path() / "data" / "kavri" / "State").load();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->transcriptSHA256(), digest);

    const auto started = app.call("startBackend");
    EXPECT_TRUE(started.contains("result")) << started.dump() << transport.errors();
    const auto link = connectPhone(linkPort, certificate, alpn);
    EXPECT_EQ(link->peerKeySHA256(), kept->desktopTLSKeySHA256());
    const auto stranger = TLSCertificate::selfSigned(P256PrivateKey::generate(), "Other");
    try {
        const auto refused = connectPhone(linkPort, stranger, alpn);
        std::uint8_t byte = 0;
        EXPECT_EQ(refused->readSome(std::span(&byte, 1)), 0u);
    } catch (const SystemError&) {
    }
    EXPECT_TRUE(app.call("stopBackend").contains("result"));
}

}  // namespace
}  // namespace kavri::kavritransportprogramtest
