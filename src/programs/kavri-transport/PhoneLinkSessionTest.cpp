#include "programs/kavri-transport/PhoneLinkSession.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "backend/jobs/PrivateBetaInferenceDescriptors.hpp"
#include "backend/jobs/PrivateBetaInferenceFailure.hpp"
#include "backend/jobs/testing/OperationStoreTesting.hpp"
#include "backend/pairing/testing/PairingTestPhone.hpp"
#include "backend/protocol/PrivateBetaOperationCompletion.hpp"
#include "backend/protocol/PrivateBetaOperationFailure.hpp"
#include "backend/protocol/PrivateBetaOperationFrameCodec.hpp"
#include "backend/protocol/PrivateBetaOperationMissingChunks.hpp"
#include "backend/protocol/PrivateBetaOperationWireCodec.hpp"
#include "platform/system/UnixSockets.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::phonelinksessiontest {
namespace {

using Message = PrivateBetaOperationWireMessage;
using Code = PrivateBetaOperationFailureCode;
using testing::StoreOperation;

// Stands in for the inference program: seals a result into the store and answers it, or fails.
class StandInService final : public PrivateBetaOperationProcessing {
  public:
    StandInService(PrivateBetaPersistentOperationStore& store, const StoreOperation& operation)
        : store_(store), operation_(operation) {}

    void process(const PrivateBetaInferenceJobDescriptor& job,
                 std::function<void(const PrivateBetaInferenceUpdate&)>,
                 std::function<void(PrivateBetaInferenceOutcome)> completion) override {
        ++jobs;
        if (failsWith) {
            completion(std::make_exception_ptr(*PrivateBetaInferenceFailure::of(*failsWith)));
            return;
        }
        const auto result = operation_.result(testing::storeNow());
        store_.admitEncryptedResult(result, operation_.manifest());
        completion(PrivateBetaInferenceResultDescriptor(job.requestID(), job.manifestSHA256(),
                                                        result.ciphertextSHA256()));
    }
    void cancel(const std::string&) override {}
    void pause(const std::string&) override {}
    void resume(const std::string&) override {}
    void withdraw(const std::string&, PrivateBetaInferenceAnswer completion) override {
        completion(false);
    }

    std::atomic<int> jobs{0};
    std::optional<Code> failsWith;

  private:
    PrivateBetaPersistentOperationStore& store_;
    const StoreOperation& operation_;
};

// The phone's end of the link: sends messages and reads the computer's answers.
class TestPhone {
  public:
    explicit TestPhone(FileDescriptor socket) : stream_(std::move(socket)) {}

    void send(const Message& message) {
        stream_.writeAll(PrivateBetaOperationWireCodec::encode(message));
    }

    Message receive(const PrivateBetaAnalysisManifest& manifest) {
        while (frames_.empty()) {
            std::vector<std::uint8_t> buffer(65'536);
            const auto count = stream_.readSome(buffer);
            if (count == 0) throw std::runtime_error("the computer ended the link");
            for (const auto frame : accumulator_.append(std::span(buffer).first(count))) {
                frames_.emplace_back(frame.begin(), frame.end());
            }
        }
        const auto frame = std::move(frames_.front());
        frames_.erase(frames_.begin());
        return PrivateBetaOperationWireCodec::decode(frame, testing::storeNow(), &manifest,
                                                     std::nullopt);
    }

    void end() { stream_.shutdown(); }

  private:
    testing::DescriptorByteStream stream_;
    PrivateBetaOperationFrameAccumulator accumulator_;
    std::vector<std::vector<std::uint8_t>> frames_;
};

Code failureCode(const Message& message) {
    EXPECT_EQ(message.kind(), Message::Case::failure);
    return message.record<PrivateBetaOperationFailure>().code();
}

struct Rig {
    testing::ScratchFolder folder;
    std::filesystem::path root = [this] {
        auto path = folder / "SealedJobs";
        std::filesystem::create_directory(path);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }();
    std::shared_ptr<PrivateBetaPersistentOperationStore> store =
        std::make_shared<PrivateBetaPersistentOperationStore>(root);
    StoreOperation operation{{std::string(32, '4'), testing::storeNow() - std::chrono::minutes(1),
                              testing::storeNow() + std::chrono::hours(2)},
                             testing::storeNow()};
    StandInService service{*store, operation};
    bool signatureGood = true;
    std::optional<TestPhone> phone;
    std::thread reader;

    Rig() {
        auto [computerEnd, phoneEnd] = UnixSockets::pair();
        phone.emplace(std::move(phoneEnd));
        auto stream = std::make_shared<testing::DescriptorByteStream>(std::move(computerEnd));
        PhoneLinkServices services{
            store, std::make_shared<CompanionSystemClock>(),
            [this](PrivateBetaOperationStage) { return &service; },
            [this](const PrivateBetaOperationRequest&) { return operation.trust(); },
            [this](const PrivateBetaOperationImportAcknowledgement&) { return signatureGood; }};
        auto session = std::make_shared<PhoneLinkSession>(services, *stream);
        reader = std::thread([session, stream] { session->run(); });
    }
    ~Rig() {
        phone->end();
        reader.join();
    }

    Message receive() { return phone->receive(operation.manifest()); }
    void sendManifest() {
        phone->send(Message(Message::Case::mobileManifest, operation.manifest()));
    }
    void sendChunk(std::int64_t sequence) {
        phone->send(Message(Message::Case::mobileChunk, operation.chunk(sequence)));
    }
    void sendAcknowledgement(const std::string& ciphertextSHA256) {
        phone->send(Message(Message::Case::mobileImportAcknowledgement,
                            operation.acknowledgement(ciphertextSHA256, testing::storeNow())));
    }
};

TEST(PhoneLinkSession, AWholeOperationRunsOnceAndCompletes) {
    Rig rig;
    rig.sendManifest();
    auto missing = rig.receive();
    ASSERT_EQ(missing.kind(), Message::Case::desktopMissingChunks);
    EXPECT_EQ(missing.record<PrivateBetaOperationMissingChunks>().missingSequences(),
              (std::vector<std::int64_t>{0, 1}));

    // The manifest again, as after a reconnection: only what is missing is asked for.
    rig.sendChunk(1);
    rig.sendManifest();
    missing = rig.receive();
    EXPECT_EQ(missing.record<PrivateBetaOperationMissingChunks>().missingSequences(),
              (std::vector<std::int64_t>{0}));
    EXPECT_EQ(rig.service.jobs, 0);

    rig.sendChunk(0);
    const auto result = rig.receive();
    ASSERT_EQ(result.kind(), Message::Case::desktopResult);
    EXPECT_EQ(rig.service.jobs, 1);
    const std::string digest = result.record<PrivateBetaEncryptedResult>().ciphertextSHA256();

    // A foreign acknowledgement deletes nothing; the right one completes the operation.
    rig.sendAcknowledgement(std::string(64, 'f'));
    EXPECT_EQ(failureCode(rig.receive()), Code::resultRejected);
    EXPECT_TRUE(std::filesystem::exists(rig.root / rig.operation.requestID()));
    rig.sendAcknowledgement(digest);
    const auto completion = rig.receive();
    ASSERT_EQ(completion.kind(), Message::Case::completion);
    EXPECT_EQ(completion.record<PrivateBetaOperationCompletion>().resultCiphertextSHA256(), digest);
    EXPECT_FALSE(std::filesystem::exists(rig.root / rig.operation.requestID()));

    // The sealed request cannot be handed over again.
    rig.sendManifest();
    EXPECT_EQ(failureCode(rig.receive()), Code::conflictingDuplicate);
    EXPECT_EQ(rig.service.jobs, 1);
}

TEST(PhoneLinkSession, AStoredResultIsSentAgainWithoutASecondJob) {
    Rig rig;
    rig.sendManifest();
    rig.receive();
    rig.sendChunk(0);
    rig.sendChunk(1);
    ASSERT_EQ(rig.receive().kind(), Message::Case::desktopResult);
    rig.sendManifest();
    EXPECT_EQ(rig.receive().kind(), Message::Case::desktopResult);
    EXPECT_EQ(rig.service.jobs, 1);
}

TEST(PhoneLinkSession, TheServicesFailureAndAnUnsignedAcknowledgementReachThePhone) {
    Rig rig;
    rig.service.failsWith = Code::notEnoughMemory;
    rig.sendManifest();
    rig.receive();
    rig.sendChunk(0);
    rig.sendChunk(1);
    EXPECT_EQ(failureCode(rig.receive()), Code::notEnoughMemory);

    rig.signatureGood = false;
    rig.sendAcknowledgement(std::string(64, 'a'));
    EXPECT_EQ(failureCode(rig.receive()), Code::unauthorized);
    EXPECT_TRUE(std::filesystem::exists(rig.root / rig.operation.requestID()));
}

}  // namespace
}  // namespace kavri::phonelinksessiontest
