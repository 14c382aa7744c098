/*
 * Tests TransportKeys and TransportService end to end over real TLS on loopback. Rig builds a
 * service with in-memory secrets, a scratch folder, ports 0 and a RecordingAnnouncer, and collects
 * every event the service tells through onState. Calls go through ask, which turns a FlagReply
 * into a bool. A test phone pairs through the pairing port and then reaches the link port. The
 * tests check the events heard and replayed, the announcements, the ports and the kept files. They
 * cover windows that expire, repeated openings, confirmations near a window's end, and a deletion
 * that runs while a phone pairs.
 */
#include "programs/kavri-transport/TransportService.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/host/CompanionMemorySecretStore.hpp"
#include "backend/jobs/ComputerJobsHeld.hpp"
#include "backend/pairing/CompanionPhoneSuccession.hpp"
#include "backend/pairing/PersistentPairingReplayLedger.hpp"
#include "backend/pairing/testing/PairingTestPhone.hpp"
#include "backend/protocol/CompanionPrivateBetaWireProtocol.hpp"
#include "backend/protocol/P256OperationCredentials.hpp"
#include "backend/protocol/PrivateBetaCredentialNamespace.hpp"
#include "backend/protocol/PrivateBetaOperationFailure.hpp"
#include "backend/protocol/PrivateBetaOperationFrameCodec.hpp"
#include "backend/protocol/PrivateBetaOperationWireCodec.hpp"
#include "channels/desktop/DesktopChannelChecks.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/CountingSignal.hpp"
#include "platform/system/TcpSockets.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::transportservicetest {
namespace {

// The protocol named for the operational link; pairing sessions connect with none.
const std::string alpn(CompanionPrivateBetaWireProtocol::operationalALPN);

TEST(TransportKeys, AreMadeOnceAndReadByTheOperationCredentials) {
    CompanionMemorySecretStore store;
    // ensure makes the keys on the first call and reads them back on the second. The operation
    // credentials then load the same public keys from the store.
    const auto first = TransportKeys::ensure(store);
    const auto again = TransportKeys::ensure(store);
    EXPECT_EQ(first.publicKeys(), again.publicKeys());
    const auto credentials = P256OperationCredentials::load(store);
    EXPECT_EQ(credentials->recordSigningKey().publicKeyX963(),
              first.recordSigning.publicKey().x963());
    EXPECT_EQ(credentials->keyAgreementKey().publicKeyX963(),
              first.keyAgreement.publicKey().x963());

    // A broken key is never replaced: a phone paired with it would be lost silently.
    store.write(TransportKeys::tlsAuthenticationItem(), std::vector<std::uint8_t>(31, 1));
    // The TLS item was overwritten with 31 bytes; ensure throws and leaves the item as written.
    EXPECT_THROW(TransportKeys::ensure(store), CompanionBackendError);
    EXPECT_EQ(store.read(TransportKeys::tlsAuthenticationItem())->size(), 31u);
}

// Service types under which the link and the pairing port are announced.
const std::string linkType = "_kavri._tcp";
const std::string pairingType = "_kavri-pair._tcp";

// Keeps what is announced now and counts every call.
class RecordingAnnouncer final : public ServiceAnnouncing {
  public:
    // Replaces any announcement of the same type and counts every call, a repeat included, so a
    // test can tell that a backend was announced only once.
    void announce(const ServiceAnnouncement& announcement) noexcept override {
        std::lock_guard hold(lock_);
        announced_.insert_or_assign(announcement.type, announcement);
        ++announcements_;
    }
    void withdraw(const std::string& type) noexcept override {
        {
            std::lock_guard hold(lock_);
            announced_.erase(type);
        }
        // Released after the lock, once per withdrawal of any type.
        withdrawn_.release();
    }

    std::map<std::string, ServiceAnnouncement> announced() const {
        std::lock_guard hold(lock_);
        return announced_;
    }
    int announcements() const {
        std::lock_guard hold(lock_);
        return announcements_;
    }
    // Waits until the type is no longer announced (each withdrawal wakes the wait).
    bool awaitWithdrawn(const std::string& type) {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Loops because a wake may come from another type's withdrawal; gives up after 10 seconds.
        while (announced().contains(type)) {
            if (!withdrawn_.tryAcquireUntil(bound)) return false;
        }
        return true;
    }

  private:
    mutable std::mutex lock_;
    std::map<std::string, ServiceAnnouncement> announced_;
    int announcements_ = 0;
    CountingSignal withdrawn_;
};

// Builds the service with everything a test needs and hears everything it tells.
struct Rig {
    testing::ScratchFolder folder;
    CompanionApplicationSupportLayout layout{folder / "kavri"};
    CompanionMemorySecretStore secrets;
    testing::PairingTestPhone phone;
    // Released once per confirmed event, after the confirmedTakes delay.
    CountingSignal paired;
    // Whether the person confirms a code as soon as it is shown.
    std::atomic<bool> confirmsAtOnce = true;
    // How long the app takes to take "confirmed": a slow app widens the moment between the
    // keeping of a phone and the telling of it.
    std::chrono::milliseconds confirmedTakes{0};
    std::mutex eventsLock;
    std::vector<std::string> events;
    // Released once per event, so waiters wake and rescan the list.
    CountingSignal heard;
    std::shared_ptr<RecordingAnnouncer> announcer = std::make_shared<RecordingAnnouncer>();
    std::shared_ptr<TransportService> service;

    // adjust, when given, changes the service's parts before it is made.
    explicit Rig(const std::function<void(TransportService::Parts&)>& adjust = {}) {
        // Neither an inference nor a recordings client is given, so no stage has a processor and
        // the check-in reaches no service. Ports 0 let the system pick free ports, which are read
        // back through linkPort and pairingPort.
        TransportService::Parts parts{
            layout,
            std::make_shared<TransportKeys>(TransportKeys::ensure(secrets)),
            std::make_shared<PrivateBetaPersistentOperationStore>(layout.sealedJobs),
            std::make_shared<PersistentPairingReplayLedger>(layout.state / "pairing-replay.json"),
            nullptr,
            nullptr,
            TransportPorts{"127.0.0.1", 0, 0},
            [this](const std::string& event) {
                {
                    // Runs on whichever thread the service tells from. The list is guarded by
                    // eventsLock, and the signal is released outside it.
                    const std::lock_guard hold(eventsLock);
                    events.push_back(event);
                }
                heard.release();
                // The person compares the codes and confirms at once.
                if (confirmsAtOnce && event.find("pairing_code") != std::string::npos) {
                    // service is set once construction returns, and a pairing_code can only come
                    // after a window opens, which the constructor never does.
                    service->confirmCodesMatch([](std::optional<bool>) {});
                }
                if (event.find("\"confirmed\"") != std::string::npos) {
                    std::this_thread::sleep_for(confirmedTakes);
                    paired.release();
                }
            }};
        // Set before adjust, so a test may replace the announcer as well.
        parts.announcer = announcer;
        if (adjust) adjust(parts);
        service = std::make_shared<TransportService>(std::move(parts));
    }

    std::size_t heardCount() {
        const std::lock_guard hold(eventsLock);
        return events.size();
    }
    std::string lastEvent() {
        const std::lock_guard hold(eventsLock);
        return events.empty() ? std::string() : events.back();
    }
    // Waits until the app heard an event holding part, after the first count events.
    bool awaitEvent(const std::string& part, std::size_t after) {
        // Rescans from the given count on each wake; that count must not exceed the number heard.
        // Gives up after 10 seconds.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                const std::lock_guard hold(eventsLock);
                if (std::any_of(events.begin() + static_cast<std::ptrdiff_t>(after), events.end(),
                                [&](const std::string& event) {
                                    return event.find(part) != std::string::npos;
                                })) {
                    return true;
                }
            }
            if (!heard.tryAcquireUntil(bound)) return false;
        }
    }
    // What an app that starts listening is sent.
    std::vector<std::string> replayed() {
        std::vector<std::string> sent;
        service->replayState([&](const std::string& event) { sent.push_back(event); });
        return sent;
    }

    // A reply that is never called, or is called with none, answers false.
    bool ask(void (TransportService::*call)(DesktopTransportService::FlagReply)) {
        std::optional<bool> answer;
        (service.get()->*call)([&](std::optional<bool> value) { answer = value; });
        return answer.value_or(false);
    }

    // Pairs the test phone through the pairing port; answers its certificate.
    TLSCertificate pairPhone() { return pairPhone(phone); }
    TLSCertificate pairPhone(const testing::PairingTestPhone& phone) {
        EXPECT_TRUE(ask(&TransportService::openPairingWindow));
        return pairInTheWindow(phone);
    }
    // Pairs the phone in the window that is open.
    TLSCertificate pairInTheWindow(const testing::PairingTestPhone& phone) {
        // The certificate comes from the phone's own TLS key, so its key digest is the one the
        // computer pins.
        auto certificate = TLSCertificate::selfSigned(phone.tls, "Test phone");
        // The pairing port is reached without ALPN.
        const auto session = connectPhone(*service->pairingPort(), certificate, std::nullopt);
        const auto [last, digest] =
            phone.pair(*session, session->localLeafSHA256(), session->peerLeafSHA256());
        EXPECT_TRUE(std::holds_alternative<DesktopPairingPaired>(last));
        // Waits for confirmed, so the phone is kept before the caller goes on.
        EXPECT_TRUE(paired.tryAcquireFor(std::chrono::seconds(10)));
        return certificate;
    }

    std::unique_ptr<TLSSession> connectPhone(std::uint16_t port,
                                             const std::optional<TLSCertificate>& certificate,
                                             std::optional<std::string> protocol) {
        // A TLS client with an optional certificate and ALPN, over a fresh TCP connection to the
        // loopback port.
        return TLSEndpoint::client(certificate, std::move(protocol))
            .handshake(TcpSockets::connect("127.0.0.1", port));
    }
};

TEST(TransportService, APhonePairsOverTLSAndThenReachesThePinnedLinkAlone) {
    Rig rig;
    ASSERT_TRUE(rig.ask(&TransportService::openPairingWindow));
    EXPECT_TRUE(rig.announcer->announced().contains(pairingType));
    const auto phoneCertificate = TLSCertificate::selfSigned(rig.phone.tls, "Test phone");
    {
        const auto session =
            rig.connectPhone(*rig.service->pairingPort(), phoneCertificate, std::nullopt);
        const auto [last, digest] =
            rig.phone.pair(*session, session->localLeafSHA256(), session->peerLeafSHA256());
        EXPECT_TRUE(std::holds_alternative<DesktopPairingPaired>(last));
    }
    ASSERT_TRUE(rig.paired.tryAcquireFor(std::chrono::seconds(10)));
    {
        const std::lock_guard hold(rig.eventsLock);
        // The standings kept since the start come first; the pairing's own events follow.
        const auto window = std::ranges::find(rig.events, R"({"state":"pair_window"})");
        ASSERT_NE(window, rig.events.end());
        EXPECT_NE(std::find(window, rig.events.end(), R"({"state":"confirmed"})"),
                  rig.events.end());
    }
    // The pairing ended the window, and with it the pairing service's announcement.
    EXPECT_TRUE(rig.announcer->awaitWithdrawn(pairingType));
    // Reads back from the state folder the phone that the pairing kept.
    const auto kept = PairedPhoneFile(rig.layout.state).load();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->phoneKeys(), rig.phone.keys());

    ASSERT_TRUE(rig.ask(&TransportService::startBackend));
    const auto link = *rig.service->linkPort();
    const auto session = rig.connectPhone(link, phoneCertificate, alpn);
    // The link presents the computer's TLS key, the same key the pairing recorded for it.
    EXPECT_EQ(session->peerKeySHA256(), kept->desktopTLSKeySHA256());

    // Another key is closed before any frame.
    const auto stranger = TLSCertificate::selfSigned(P256PrivateKey::generate(), "Other");
    try {
        // Either the handshake throws or the link closes without sending anything; both count as
        // refused.
        auto refused = rig.connectPhone(link, stranger, alpn);
        std::uint8_t byte = 0;
        EXPECT_EQ(refused->readSome(std::span(&byte, 1)), 0u);
    } catch (const SystemError&) {
    }

    // Forgotten, the phone's own key is refused too.
    EXPECT_TRUE(rig.ask(&TransportService::forgetPairedPhone));
    try {
        auto refused = rig.connectPhone(link, phoneCertificate, alpn);
        std::uint8_t byte = 0;
        EXPECT_EQ(refused->readSome(std::span(&byte, 1)), 0u);
    } catch (const SystemError&) {
    }
    EXPECT_TRUE(rig.ask(&TransportService::stopBackend));
    EXPECT_FALSE(rig.service->linkPort().has_value());
}

// The computer's next message on the link; none once the link ended.
std::optional<PrivateBetaOperationWireMessage> nextMessage(TLSSession& link) {
    // Reads until the accumulator yields a frame and decodes the first one; a read of 0 bytes
    // means the link ended.
    PrivateBetaOperationFrameAccumulator accumulator;
    std::vector<std::uint8_t> buffer(65'536);
    for (;;) {
        const auto count = link.readSome(buffer);
        if (count == 0) return std::nullopt;
        for (const auto frame : accumulator.append(std::span(buffer).first(count))) {
            return PrivateBetaOperationWireCodec::decode(
                frame, std::chrono::system_clock::now(),
                static_cast<const PrivateBetaAnalysisManifest*>(nullptr), std::nullopt);
        }
    }
}

TEST(TransportService, ThePhoneRemovesItsCurrentPairingAndNoOther) {
    Rig rig;
    const auto certificate = rig.pairPhone();
    const auto kept = PairedPhoneFile(rig.layout.state).load();
    ASSERT_TRUE(kept.has_value());
    ASSERT_TRUE(rig.ask(&TransportService::startBackend));
    const auto link = rig.connectPhone(*rig.service->linkPort(), certificate, alpn);
    using Message = PrivateBetaOperationWireMessage;
    const auto remove = [&](const PrivateBetaPairingRemoval& removal) {
        link->writeAll(
            PrivateBetaOperationWireCodec::encode(Message(Message::Case::mobileRemove, removal)));
        return nextMessage(*link);
    };

    // An earlier session of the same phone is not this computer's pairing: nothing is forgotten.
    const auto refused = remove(PrivateBetaPairingRemoval(
        std::string(32, '0'), kept->transcriptSHA256(), kept->mobileDeviceKeyID()));
    // The removal above names a session ID of 32 zeros, with the kept transcript and device key.
    // The computer answers notPaired and keeps the phone.
    ASSERT_TRUE(refused.has_value());
    ASSERT_EQ(refused->kind(), Message::Case::failure);
    EXPECT_EQ(refused->record<PrivateBetaOperationFailure>().code(),
              PrivateBetaOperationFailureCode::notPaired);
    EXPECT_TRUE(PairedPhoneFile(rig.layout.state).load().has_value());

    const PrivateBetaPairingRemoval current(kept->sessionID(), kept->transcriptSHA256(),
                                            kept->mobileDeviceKeyID());
    // The current pairing's removal comes back as desktopRemoved, the file is gone and the link
    // closes.
    const auto removed = remove(current);
    ASSERT_TRUE(removed.has_value());
    ASSERT_EQ(removed->kind(), Message::Case::desktopRemoved);
    EXPECT_EQ(removed->record<PrivateBetaPairingRemoval>(), current);
    EXPECT_FALSE(PairedPhoneFile(rig.layout.state).load().has_value());
    EXPECT_FALSE(nextMessage(*link).has_value());  // the link ended

    // The forgotten phone's key no longer passes the link's handshake.
    try {
        auto again = rig.connectPhone(*rig.service->linkPort(), certificate, alpn);
        EXPECT_FALSE(nextMessage(*again).has_value());
    } catch (const SystemError&) {
    }
    EXPECT_TRUE(rig.ask(&TransportService::stopBackend));
}

TEST(TransportService, ANewPhoneSucceedsTheOneItReplacesUntilItIsForgotten) {
    Rig rig;
    rig.pairPhone();
    const testing::PairingTestPhone next;
    rig.pairPhone(next);
    // Read from the state folder: the second phone's earlier phone is the first one.
    const CompanionPhoneSuccession succession([&] { return rig.layout.state; });
    EXPECT_EQ(succession.earlier(next.keys().deviceKeyID()), rig.phone.keys().deviceKeyID());
    // Forgetting the current phone clears its succession.
    EXPECT_TRUE(rig.ask(&TransportService::forgetPairedPhone));
    EXPECT_FALSE(succession.earlier(next.keys().deviceKeyID()).has_value());

    // Every state the app was told passes its channel's check: none reaches it as unavailable.
    const std::lock_guard hold(rig.eventsLock);
    for (const auto& event : rig.events) {
        EXPECT_TRUE(DesktopChannelChecks::isContentFreeEvent(event)) << event;
    }
    EXPECT_TRUE(std::ranges::any_of(rig.events, [](const std::string& event) {
        return event.find("\"unpaired\"") != std::string::npos;
    }));
    // The app was told which phone took over, once: the first pairing replaced none.
    const std::string takeover =
        R"({"phone":")" + next.keys().deviceKeyID() + R"(","state":"phone_takeover"})";
    EXPECT_EQ(std::ranges::count(rig.events, takeover), 1);
    EXPECT_EQ(std::ranges::count(rig.events, R"({"state":"phone_replaced"})"), 1);
}

TEST(TransportService, AnswersWhatThisProgramDoesNotDo) {
    Rig rig;
    // The keys given sign. With no exchange running, there is no challenge to confirm; no
    // installer was given, and the account calls answer none.
    EXPECT_TRUE(rig.ask(&TransportService::credentialSelfCheck));
    EXPECT_FALSE(rig.ask(&TransportService::confirmCodesMatch));
    std::optional<bool> install = true;
    rig.service->installModel("whisper", [&](std::optional<bool> value) { install = value; });
    EXPECT_EQ(install, false);
    std::optional<std::string> account = "x";
    rig.service->googleAccountState([&](std::optional<std::string> value) { account = value; });
    EXPECT_FALSE(account.has_value());
}

TEST(TransportService, ARecordingOnThisComputerIsAnnouncedToEveryProgramUntilItEnds) {
    Rig rig;
    const ComputerJobsHeld recording{rig.layout.state / ComputerJobsHeld::recordingFileName};
    // A second true keeps the one lock; while it is held, the backend is not at rest.
    rig.service->setRecordingActive(true);
    rig.service->setRecordingActive(true);
    EXPECT_TRUE(recording.any());
    EXPECT_FALSE(rig.ask(&TransportService::backendAtRest));
    rig.service->setRecordingActive(false);
    EXPECT_FALSE(recording.any());
    EXPECT_TRUE(rig.ask(&TransportService::backendAtRest));
}

TEST(TransportService, AClosedPairingWindowTellsTheStateThatFollowsIt) {
    Rig rig;
    ASSERT_TRUE(rig.ask(&TransportService::openPairingWindow));
    EXPECT_EQ(rig.lastEvent(), R"({"state":"pair_window"})");
    // With no backend started, a window's end is followed by idle.
    ASSERT_TRUE(rig.ask(&TransportService::closePairingWindow));
    EXPECT_EQ(rig.lastEvent(), R"({"state":"idle"})");

    // With the backend running, the next window's end is followed by backend_available.
    ASSERT_TRUE(rig.ask(&TransportService::startBackend));
    ASSERT_TRUE(rig.ask(&TransportService::openPairingWindow));
    ASSERT_TRUE(rig.ask(&TransportService::closePairingWindow));
    EXPECT_EQ(rig.lastEvent(), R"({"state":"backend_available"})");
    ASSERT_TRUE(rig.ask(&TransportService::stopBackend));
    // With no window open, closing tells the kept backend state again: here the stop's
    // backend_unavailable.
    ASSERT_TRUE(rig.ask(&TransportService::closePairingWindow));
    EXPECT_EQ(rig.lastEvent(), R"({"state":"backend_unavailable"})");
}

const std::string pairWindow = R"({"state":"pair_window"})";
const std::string idle = R"({"state":"idle"})";
const std::string backendAvailable = R"({"state":"backend_available"})";
const std::string backendUnavailable = R"({"state":"backend_unavailable"})";

// Whether a TCP connection to the port is taken.
bool listens(std::uint16_t port) {
    // A connection taken means a listener is there; the socket is dropped at once.
    try {
        TcpSockets::connect("127.0.0.1", port);
        return true;
    } catch (const SystemError&) {
        return false;
    }
}

TEST(TransportPairingWindow, OneThatExpiresEndsAsAClosedOneAndTellsTheStateThatFollows) {
    for (const bool backendRuns : {false, true}) {
        SCOPED_TRACE(backendRuns ? "backend running" : "backend not started");
        Rig rig([](TransportService::Parts& parts) {
            // A 300 ms window lets the expiry come within the test.
            parts.pairingWindowLifetime = std::chrono::milliseconds(300);
        });
        if (backendRuns) {
            ASSERT_TRUE(rig.ask(&TransportService::startBackend));
        }
        ASSERT_TRUE(rig.ask(&TransportService::openPairingWindow));
        const auto port = *rig.service->pairingPort();
        EXPECT_TRUE(rig.announcer->announced().contains(pairingType));
        const auto opened = rig.heardCount();

        const auto following = backendRuns ? backendAvailable : idle;
        // The expiry is heard as the state that follows: backend_available when the backend runs,
        // idle otherwise.
        ASSERT_TRUE(rig.awaitEvent(following, opened));
        EXPECT_FALSE(rig.announcer->announced().contains(pairingType));
        EXPECT_FALSE(rig.service->pairingPort().has_value());
        EXPECT_FALSE(listens(port));
        const auto replayed = rig.replayed();
        // Replay no longer sends the ended window.
        EXPECT_EQ(std::ranges::count(replayed, pairWindow), 0);
        EXPECT_EQ(std::ranges::count(replayed, backendAvailable), backendRuns ? 1 : 0);

        // A window opens again as after a closed one.
        EXPECT_TRUE(rig.ask(&TransportService::openPairingWindow));
    }
}

TEST(TransportPairingWindow, ASecondOpeningIsRefusedAndTheOpenWindowStaysAsItWas) {
    Rig rig;
    ASSERT_TRUE(rig.ask(&TransportService::openPairingWindow));
    const auto port = *rig.service->pairingPort();
    const auto heard = rig.heardCount();
    // The refusal changes nothing: the same port, the same single announcement with empty text,
    // and no event.
    EXPECT_FALSE(rig.ask(&TransportService::openPairingWindow));
    EXPECT_EQ(rig.service->pairingPort(), port);
    const ServiceAnnouncement announced{pairingType, port, {}};
    EXPECT_EQ(rig.announcer->announced(),
              (std::map<std::string, ServiceAnnouncement>{{pairingType, announced}}));
    EXPECT_EQ(rig.heardCount(), heard) << "the app heard of the refusal";
    EXPECT_EQ(rig.lastEvent(), pairWindow);

    // The window still pairs a phone; a third opening is refused as well.
    EXPECT_FALSE(rig.ask(&TransportService::openPairingWindow));
    rig.pairInTheWindow(rig.phone);
    EXPECT_TRUE(PairedPhoneFile(rig.layout.state).load().has_value());
}

TEST(TransportPairingWindow, TheStateHeardAgreesWithWhetherThePairingPortListens) {
    using Call = void (TransportService::*)(DesktopTransportService::FlagReply);
    const Call start = &TransportService::startBackend;
    const Call stop = &TransportService::stopBackend;
    const Call open = &TransportService::openPairingWindow;
    const Call close = &TransportService::closePairingWindow;
    // Each case's last event must agree with whether the pairing port still listens. For {open,
    // start, close}, the window is heard first. The start is kept under the backend topic and
    // heard only when the window closes, so the last event is backend_available.
    const struct {
        std::vector<Call> calls;
        std::string heard;
    } cases[] = {
        {{stop, open, start}, pairWindow},
        {{start, open, stop}, backendUnavailable},
        {{open, start, close}, backendAvailable},
        {{start, open, close, open}, pairWindow},
        {{open, start, stop, start}, backendAvailable},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.heard + " after " + std::to_string(each.calls.size()) + " calls");
        Rig rig;
        // Every call must answer true, including a start or an opening while a window is open.
        for (const auto call : each.calls) ASSERT_TRUE(rig.ask(call));
        EXPECT_EQ(rig.lastEvent(), each.heard);
        const bool windowHeard = each.heard == pairWindow;
        EXPECT_EQ(rig.service->pairingPort().has_value(), windowHeard);
        // A listen hears the window in place of the backend, and the backend once it ended.
        const auto replayed = rig.replayed();
        EXPECT_EQ(std::ranges::count(replayed, pairWindow), windowHeard ? 1 : 0);
        if (!windowHeard) {
            EXPECT_EQ(std::ranges::count(replayed, each.heard), 1);
        }
        EXPECT_EQ(std::ranges::count(replayed, backendAvailable),
                  each.heard == backendAvailable ? 1 : 0);
    }
}

TEST(TransportPairingWindow, ABackendStartedWhileItIsOpenIsHeardAfterThePairingThatEndsIt) {
    Rig rig;
    ASSERT_TRUE(rig.ask(&TransportService::openPairingWindow));
    // The start is heard once the window ends, as with any other end of a window.
    ASSERT_TRUE(rig.ask(&TransportService::startBackend));
    const auto heard = rig.heardCount();
    rig.pairInTheWindow(rig.phone);
    ASSERT_TRUE(rig.awaitEvent(backendAvailable, heard));
    const std::lock_guard hold(rig.eventsLock);
    // The last two events are the pairing's confirmed and then the backend state kept while the
    // window was open.
    const std::vector<std::string> last(rig.events.end() - 2, rig.events.end());
    EXPECT_EQ(last, (std::vector<std::string>{R"({"state":"confirmed"})", backendAvailable}));
}

// Whether a window is still open, awaited until none is (its end may still be telling the app).
bool awaitNoWindow(const TransportService& service) {
    // Polls every 5 ms, because a window's end gives no signal to wait on.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (service.pairingPort()) {
        if (std::chrono::steady_clock::now() >= bound) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // ended by the port's timer
    }
    return true;
}

TEST(TransportPairingWindow, AConfirmationAtItsEndPairsThePhoneAndTheAppAlikeOrNeither) {
    constexpr auto lifetime = std::chrono::milliseconds(200);
    Rig rig([&](TransportService::Parts& parts) { parts.pairingWindowLifetime = lifetime; });
    // The test confirms at chosen moments itself, and each confirmed event is slowed by 20 ms to
    // widen its race with the window's end.
    rig.confirmsAtOnce = false;
    rig.confirmedTakes = std::chrono::milliseconds(20);
    const auto certificate = TLSCertificate::selfSigned(rig.phone.tls, "Test phone");
    const auto from = rig.heardCount();
    // Per trial, the digest of the phone's transcript once it heard "paired".
    std::vector<std::optional<std::string>> paired;
    constexpr int trials = 12;
    for (int trial = 0; trial < trials; ++trial) {
        ASSERT_TRUE(awaitNoWindow(*rig.service));
        ASSERT_TRUE(rig.ask(&TransportService::openPairingWindow));
        // Measured after the window opened, so the window's real end is at or before this time.
        const auto endsAt = std::chrono::steady_clock::now() + lifetime;
        const auto session =
            rig.connectPhone(*rig.service->pairingPort(), certificate, std::nullopt);
        // The phone's exchange runs on its own thread, so the test can confirm while the phone
        // waits.
        auto answer = std::async(std::launch::async, [&]() -> std::optional<std::string> {
            try {
                const auto [last, digest] =
                    rig.phone.pair(*session, session->localLeafSHA256(), session->peerLeafSHA256());
                if (std::holds_alternative<DesktopPairingPaired>(last)) return digest;
            } catch (const std::exception&) {
                // The connection ended without an answer: the phone is not paired.
            }
            return std::nullopt;
        });
        // The person confirms (the code was shown long before) from 24 ms to 2 ms before the
        // window's end.
        std::this_thread::sleep_until(endsAt - std::chrono::milliseconds(24 - 2 * trial));
        // For trial 5, the confirmation comes 24 - 10 = 14 ms before the end.
        rig.service->confirmCodesMatch([](std::optional<bool>) {});
        paired.push_back(answer.get());
    }
    ASSERT_TRUE(awaitNoWindow(*rig.service));
    // The next window opens once the last one's end told the app what follows.
    ASSERT_TRUE(rig.ask(&TransportService::openPairingWindow));

    // Each window's events, from its "pair_window" to the next one's.
    std::vector<std::vector<std::string>> windows;
    {
        const std::lock_guard hold(rig.eventsLock);
        // Events heard before from are skipped, and the rest are cut into windows at each
        // pair_window. The final opening makes trials + 1 windows, so the last trial's window has
        // an end.
        for (auto event = rig.events.begin() + static_cast<std::ptrdiff_t>(from);
             event != rig.events.end(); ++event) {
            if (*event == R"({"state":"pair_window"})") windows.emplace_back();
            if (!windows.empty()) windows.back().push_back(*event);
        }
    }
    ASSERT_EQ(windows.size(), static_cast<std::size_t>(trials + 1));
    const std::string confirmed = R"({"state":"confirmed"})";
    std::optional<std::string> lastPaired;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const auto& heard = windows[static_cast<std::size_t>(trial)];
        const bool phonePaired = paired[static_cast<std::size_t>(trial)].has_value();
        // The app and the phone agree in each trial: confirmed is heard once exactly when the
        // phone heard paired.
        EXPECT_EQ(std::ranges::count(heard, confirmed), phonePaired ? 1 : 0);
        // After a pairing "confirmed" stands; otherwise the app hears the state that follows.
        EXPECT_EQ(heard.back(), phonePaired ? confirmed : R"({"state":"idle"})");
        if (phonePaired) lastPaired = paired[static_cast<std::size_t>(trial)];
    }
    // The computer keeps the phone of the last pairing its phone heard of, and no later one.
    const auto kept = PairedPhoneFile(rig.layout.state).load();
    // Later windows that paired nothing must not replace the kept phone.
    EXPECT_EQ(kept ? std::optional(kept->transcriptSHA256()) : std::nullopt, lastPaired);
}

TEST(TransportService, APairingThatEndsWhileADeletionRunsKeepsNoPhone) {
    // The seam calls begun when the deletion begins; it does nothing until the test sets it below.
    std::function<void()> begun;
    Rig rig([&](TransportService::Parts& parts) {
        parts.deletion.begun = [&] {
            if (begun) begun();
        };
    });
    rig.confirmsAtOnce = false;
    ASSERT_TRUE(rig.ask(&TransportService::openPairingWindow));
    const auto certificate = TLSCertificate::selfSigned(rig.phone.tls, "Test phone");
    const auto session = rig.connectPhone(*rig.service->pairingPort(), certificate, std::nullopt);
    auto paired = std::async(std::launch::async, [&] {
        return rig.phone.pair(*session, session->localLeafSHA256(), session->peerLeafSHA256());
    });
    // The code is shown but not yet confirmed, so the exchange waits.
    ASSERT_TRUE(rig.awaitEvent("pairing_code", 0));

    // The person confirms as the deletion begins, and the phone's exchange ends meanwhile.
    begun = [&] {
        EXPECT_TRUE(rig.ask(&TransportService::confirmCodesMatch));
        EXPECT_EQ(paired.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    };
    // The deletion itself succeeds. The exchange that ended as it began was refused, kept no phone
    // and told no confirmed.
    EXPECT_TRUE(rig.ask(&TransportService::deleteAllData));
    const auto [last, digest] = paired.get();
    EXPECT_TRUE(std::holds_alternative<DesktopPairingRefused>(last));
    EXPECT_FALSE(PairedPhoneFile(rig.layout.state).load().has_value());
    const std::lock_guard hold(rig.eventsLock);
    EXPECT_EQ(std::ranges::count(rig.events, R"({"state":"confirmed"})"), 0);
}

TEST(TransportAnnouncements, FollowTheBackendAndThePairingWindow) {
    Rig rig;
    EXPECT_TRUE(rig.announcer->announced().empty());

    ASSERT_TRUE(rig.ask(&TransportService::startBackend));
    // The link is announced with its port and the text entries v=1 and cap=transcription.
    const ServiceAnnouncement link{
        linkType, *rig.service->linkPort(), {{"v", "1"}, {"cap", "transcription"}}};
    EXPECT_EQ(rig.announcer->announced(),
              (std::map<std::string, ServiceAnnouncement>{{linkType, link}}));
    // A backend already running is not announced again.
    ASSERT_TRUE(rig.ask(&TransportService::startBackend));
    EXPECT_EQ(rig.announcer->announcements(), 1);

    ASSERT_TRUE(rig.ask(&TransportService::openPairingWindow));
    const ServiceAnnouncement pairing{pairingType, *rig.service->pairingPort(), {}};
    EXPECT_EQ(rig.announcer->announced(), (std::map<std::string, ServiceAnnouncement>{
                                              {linkType, link}, {pairingType, pairing}}));

    // Closing the window withdraws only the pairing service; a new window announces it again.
    ASSERT_TRUE(rig.ask(&TransportService::closePairingWindow));
    EXPECT_EQ(rig.announcer->announced(),
              (std::map<std::string, ServiceAnnouncement>{{linkType, link}}));
    ASSERT_TRUE(rig.ask(&TransportService::openPairingWindow));
    EXPECT_TRUE(rig.announcer->announced().contains(pairingType));

    ASSERT_TRUE(rig.ask(&TransportService::stopBackend));
    EXPECT_TRUE(rig.announcer->announced().empty());

    // A window opened with the backend stopped is announced alone, and goes with the service.
    ASSERT_TRUE(rig.ask(&TransportService::openPairingWindow));
    EXPECT_EQ(rig.announcer->announced().size(), 1u);
    EXPECT_TRUE(rig.announcer->announced().contains(pairingType));
    // Destroying the service withdraws the window's announcement as well.
    rig.service.reset();
    EXPECT_TRUE(rig.announcer->announced().empty());
}

}  // namespace
}  // namespace kavri::transportservicetest
