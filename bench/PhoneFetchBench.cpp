// A recording of about 60 MB (63 sealed chunks of 960,016 bytes) fetched back by a phone over a
// loopback TLS 1.3 link: the phone asks for the stored fetch's result and reads every
// "desktop_chunk" and the result, which the link session reads from the store, checks against
// the sealed answer and sends through its bounded outbox as the phone reads. Beside it, the same
// sealed chunk messages, encoded beforehand, written directly on a TLS connection to a phone that
// reads them the same way. The link's figure also gives, as "peak_rss_growth", how far the
// process's peak resident memory grew during its fetches, against the outbox's bound of 4 MiB.

#include <benchmark/benchmark.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "backend/jobs/testing/OperationStoreTesting.hpp"
#include "backend/jobs/testing/SealedFetchTesting.hpp"
#include "backend/protocol/PrivateBetaOperationFrameCodec.hpp"
#include "backend/protocol/PrivateBetaOperationResultRequest.hpp"
#include "backend/protocol/PrivateBetaOperationWireCodec.hpp"
#include "platform/system/TcpSockets.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "programs/kavri-transport/FetchedChunkDelivery.hpp"
#include "programs/kavri-transport/PhoneLinkSession.hpp"
#include "programs/kavri-transport/TransportTLS.hpp"

namespace kavri::phonefetchbench {
namespace {

using Message = PrivateBetaOperationWireMessage;

constexpr std::int64_t chunkCount = 63;
constexpr std::int64_t framesPerFetchedChunk = 480'000;  // 960,000 bytes of PCM

// One stored fetch whose result lists every chunk, sealed by the real processor.
struct StoredFetch {
    testing::ScratchFolder root;
    testing::ScratchFolder state;
    std::shared_ptr<testing::FixedPairKey> deriver = std::make_shared<testing::FixedPairKey>();
    testing::SealedOperation operation{root.path(), "fetch_recording",
                                       R"({"firstChunk":0,"version":"kavri.recording-fetch.v2"})"};
    std::shared_ptr<PrivateBetaPersistentOperationStore> store =
        std::make_shared<PrivateBetaPersistentOperationStore>(root.path());

    StoredFetch() {
        testing::sealFetch(operation, deriver, state.path(), chunkCount, framesPerFetchedChunk);
        // As the link admitted it with the manifest: a result request names a held operation.
        store->admitOperationalTrust(operation.trust(), manifest(), testing::storeNow());
    }

    const PrivateBetaAnalysisManifest& manifest() const { return operation.manifest(); }
    PrivateBetaEncryptedResult result() const {
        return store
            ->existingEncryptedResult(manifest().request().requestID(), manifest().manifestSHA256(),
                                      testing::storeNow())
            .value();
    }
    // Every chunk message a fetch sends, encoded.
    std::vector<std::vector<std::uint8_t>> chunkMessages() const {
        std::vector<std::vector<std::uint8_t>> messages;
        FetchedChunkDelivery::send(*store, *deriver, manifest(), operation.trust(), result(),
                                   testing::storeNow(), [&](PrivateBetaFetchedChunk chunk) {
                                       messages.push_back(PrivateBetaOperationWireCodec::encode(
                                           Message(Message::Case::desktopChunk, std::move(chunk))));
                                   });
        return messages;
    }
};

StoredFetch& storedFetch() {
    static StoredFetch* const fetch = new StoredFetch();
    return *fetch;
}

// A TLS connection over loopback: the computer's end, and the phone's.
struct TlsPair {
    std::unique_ptr<TLSSession> computer;
    std::unique_ptr<TLSSession> phone;

    static TlsPair open() {
        static const auto server = TLSEndpoint::server(
            TLSCertificate::selfSigned(P256PrivateKey::generate(), "Kavri companion"),
            {"kavri-companion/1", {}});
        static const auto client = TLSEndpoint::client(
            TLSCertificate::selfSigned(P256PrivateKey::generate(), "Phone"), "kavri-companion/1");
        const FileDescriptor listener = TcpSockets::listen("127.0.0.1", 0);
        auto accepted = std::async(std::launch::async,
                                   [&] { return server.handshake(TcpSockets::accept(listener)); });
        auto phone =
            client.handshake(TcpSockets::connect("127.0.0.1", TcpSockets::localPort(listener)));
        return {accepted.get(), std::move(phone)};
    }
};

// Reads frames as the phone does (a body frame follows each chunk's envelope) until the
// envelope of a message other than a chunk arrives; answers how many chunks came before it.
std::int64_t readChunksToTheResult(TLSSession& phone) {
    PrivateBetaOperationFrameAccumulator accumulator;
    std::vector<std::uint8_t> buffer(256 * 1024);
    std::int64_t chunks = 0;
    bool bodyNext = false;
    for (;;) {
        const auto count = phone.readSome(buffer);
        if (count == 0) throw std::runtime_error("the link ended");
        for (const auto frame : accumulator.append(std::span(buffer).first(count))) {
            if (bodyNext) {
                bodyNext = false;
                continue;
            }
            if (!PrivateBetaOperationWireCodec::carriesBody(frame)) return chunks;
            bodyNext = true;
            ++chunks;
        }
    }
}

// The process's peak resident memory in bytes, which clearPeak starts again from now.
std::int64_t peakResident() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
}
std::int64_t resident() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
}
void clearPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void reportBytes(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * chunkCount * (2 * framesPerFetchedChunk + 16));
}

void BM_PhoneFetch60MBThroughTheLink(benchmark::State& state) {
    const auto& fetch = storedFetch();
    const auto& manifest = fetch.manifest();
    const auto now = testing::storeNow();
    const auto request = PrivateBetaOperationWireCodec::encode(Message(
        Message::Case::mobileResultRequest,
        PrivateBetaOperationResultRequest(manifest.request().requestID(), manifest.manifestSHA256(),
                                          now, now + std::chrono::hours(1), now)));
    PhoneLinkServices services{
        fetch.store, std::make_shared<CompanionSystemClock>(),
        [](PrivateBetaOperationStage) -> PrivateBetaOperationProcessing* { return nullptr; },
        [&](const PrivateBetaOperationRequest&) { return fetch.operation.trust(); },
        [](const PrivateBetaOperationImportAcknowledgement&) { return false; }};
    services.pairKeyDeriver = fetch.deriver;
    auto tls = TlsPair::open();
    const auto link = std::make_shared<PhoneLinkSession>(services, *tls.computer);
    auto serving = std::async(std::launch::async, [&] { link->run(); });
    std::int64_t growth = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto before = resident();
        clearPeak();
        state.ResumeTiming();
        tls.phone->writeAll(request);
        const auto chunks = readChunksToTheResult(*tls.phone);
        state.PauseTiming();
        if (chunks != chunkCount) {
            state.SkipWithError(("chunks missing: " + std::to_string(chunks)).c_str());
            break;
        }
        growth = std::max(growth, peakResident() - before);
        state.ResumeTiming();
    }
    tls.phone->close();
    serving.get();
    state.counters["peak_rss_growth"] = benchmark::Counter(static_cast<double>(growth));
    reportBytes(state);
}

void BM_PhoneFetch60MBWrittenDirectly(benchmark::State& state) {
    const auto messages = storedFetch().chunkMessages();
    const auto result = PrivateBetaOperationWireCodec::encode(
        Message(Message::Case::desktopResult, storedFetch().result()));
    auto tls = TlsPair::open();
    for (auto _ : state) {
        auto writing = std::async(std::launch::async, [&] {
            for (const auto& message : messages) tls.computer->writeAll(message);
            tls.computer->writeAll(result);
        });
        const auto chunks = readChunksToTheResult(*tls.phone);
        writing.get();
        if (chunks != chunkCount) {
            state.SkipWithError("chunks missing");
            break;
        }
    }
    reportBytes(state);
}

}  // namespace
}  // namespace kavri::phonefetchbench

BENCHMARK(kavri::phonefetchbench::BM_PhoneFetch60MBThroughTheLink)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(kavri::phonefetchbench::BM_PhoneFetch60MBWrittenDirectly)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
