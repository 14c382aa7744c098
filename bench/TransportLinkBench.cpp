// A one-hour recording's chunks (360 sealed chunks of 10 seconds, 320,016 bytes each) sent by a
// phone over a loopback TLS 1.3 link into the operation store through the transport program's
// link session (manifest, missing chunks, every chunk admitted and checked against the
// manifest), against writing and fsyncing the same bytes as plain files into one folder (each
// created under its final name, the folder never flushed: a crash can leave part of a file under
// its name, which the store never does). Both run in the temporary folder ($TMPDIR; it must lie
// on a disk for the figures to mean anything); the link's figure includes its handshake and the
// session's answers.

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "backend/jobs/PrivateBetaPersistentOperationStore.hpp"
#include "backend/jobs/testing/OperationStoreTesting.hpp"
#include "backend/protocol/PrivateBetaOperationFrameCodec.hpp"
#include "backend/protocol/PrivateBetaOperationWireCodec.hpp"
#include "platform/system/FileDescriptor.hpp"
#include "platform/system/TcpSockets.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "programs/kavri-transport/PhoneLinkSession.hpp"
#include "programs/kavri-transport/TransportTLS.hpp"

namespace kavri::transportlinkbench {
namespace {

using Message = PrivateBetaOperationWireMessage;
using testing::StoreOperation;

constexpr std::int64_t chunkCount = 360;
constexpr std::int64_t samplesPerChunk = 160'000;

const StoreOperation& oneHour() {
    static const StoreOperation operation = [] {
        const auto now = testing::storeNow();
        return StoreOperation({"0123456789abcdef0123456789abcdef", now - std::chrono::minutes(1),
                               now + std::chrono::hours(3), chunkCount, samplesPerChunk, false},
                              now);
    }();
    return operation;
}

void reportBytes(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * chunkCount * (2 * samplesPerChunk + 16));
}

// Reads frames until one whole message that needs no body has arrived.
Message receive(TLSSession& session, PrivateBetaOperationFrameAccumulator& accumulator) {
    std::vector<std::uint8_t> buffer(65'536);
    for (;;) {
        const auto count = session.readSome(buffer);
        if (count == 0) throw std::runtime_error("the link ended");
        const auto frames = accumulator.append(std::span(buffer).first(count));
        if (!frames.empty()) {
            return PrivateBetaOperationWireCodec::decode(frames[0], testing::storeNow(),
                                                         &oneHour().manifest(), std::nullopt);
        }
    }
}

void BM_LinkChunksIntoStore(benchmark::State& state) {
    const auto& operation = oneHour();
    std::vector<std::vector<std::uint8_t>> chunkMessages;
    for (std::int64_t s = 0; s < chunkCount; ++s) {
        chunkMessages.push_back(PrivateBetaOperationWireCodec::encode(
            Message(Message::Case::mobileChunk, operation.chunk(s))));
    }
    const auto manifestMessage = PrivateBetaOperationWireCodec::encode(
        Message(Message::Case::mobileManifest, operation.manifest()));
    const auto computerKey = P256PrivateKey::generate();
    const auto phoneKey = P256PrivateKey::generate();
    const auto server = TLSEndpoint::server(
        TLSCertificate::selfSigned(computerKey, "Kavri companion"), {"kavri-companion/1", {}});
    const auto client =
        TLSEndpoint::client(TLSCertificate::selfSigned(phoneKey, "Phone"), "kavri-companion/1");
    for (auto _ : state) {
        state.PauseTiming();
        {
            const testing::ScratchFolder folder;
            const auto root = folder / "SealedJobs";
            std::filesystem::create_directory(root);
            std::filesystem::permissions(root, std::filesystem::perms::owner_all);
            PhoneLinkServices services{
                std::make_shared<PrivateBetaPersistentOperationStore>(root),
                std::make_shared<CompanionSystemClock>(),
                // No service: the complete operation is answered "unavailable", the phone's
                // sign that every chunk is in.
                [](PrivateBetaOperationStage) -> PrivateBetaOperationProcessing* {
                    return nullptr;
                },
                [&](const PrivateBetaOperationRequest&) { return operation.trust(); },
                [](const PrivateBetaOperationImportAcknowledgement&) { return false; }};
            const FileDescriptor listener = TcpSockets::listen("127.0.0.1", 0);
            const auto port = TcpSockets::localPort(listener);
            state.ResumeTiming();
            auto computer = std::async(std::launch::async, [&] {
                const auto session = server.handshake(TcpSockets::accept(listener));
                const auto link = std::make_shared<PhoneLinkSession>(services, *session);
                link->run();
            });
            const auto phone = client.handshake(TcpSockets::connect("127.0.0.1", port));
            PrivateBetaOperationFrameAccumulator accumulator;
            phone->writeAll(manifestMessage);
            if (receive(*phone, accumulator).kind() != Message::Case::desktopMissingChunks) {
                state.SkipWithError("no missing chunks");
            }
            for (const auto& message : chunkMessages) phone->writeAll(message);
            if (receive(*phone, accumulator).kind() != Message::Case::failure) {
                state.SkipWithError("the operation did not complete");
            }
            phone->close();
            computer.get();
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    reportBytes(state);
}

void BM_WriteAndFsyncChunkFiles(benchmark::State& state) {
    const auto& operation = oneHour();
    std::vector<std::string> chunks;
    for (std::int64_t s = 0; s < chunkCount; ++s) {
        const auto bytes = operation.chunkBytes(s);
        chunks.emplace_back(bytes.begin(), bytes.end());
    }
    for (auto _ : state) {
        state.PauseTiming();
        {
            const testing::ScratchFolder folder;
            state.ResumeTiming();
            for (std::int64_t s = 0; s < chunkCount; ++s) {
                const auto file = FileDescriptor::open(
                    folder / PrivateBetaPersistentOperationStore::chunkFileName(s),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (!writeAll(file.get(), chunks[static_cast<std::size_t>(s)]) ||
                    !syncDescriptor(file.get())) {
                    state.SkipWithError("write failed");
                }
            }
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    reportBytes(state);
}

}  // namespace
}  // namespace kavri::transportlinkbench

BENCHMARK(kavri::transportlinkbench::BM_LinkChunksIntoStore)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(kavri::transportlinkbench::BM_WriteAndFsyncChunkFiles)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
