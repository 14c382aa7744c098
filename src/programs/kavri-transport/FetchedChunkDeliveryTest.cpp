// The chunks of a fetch that the processor sealed, as the link sends them: every chunk its sealed
// answer lists, in order and as its file holds it, and nothing when one is missing or changed.

#include "programs/kavri-transport/FetchedChunkDelivery.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/jobs/testing/OperationStoreTesting.hpp"
#include "backend/jobs/testing/SealedFetchTesting.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri::fetchedchunkdeliverytest {
namespace {

namespace fs = std::filesystem;
using Store = PrivateBetaPersistentOperationStore;

class FetchedChunkDeliveryTest : public ::testing::Test {
  protected:
    FetchedChunkDeliveryTest() { testing::sealFetch(operation, deriver, state.path(), 3, 1'000); }

    // What the link sends, into chunks; throws as the delivery does.
    void send(std::vector<PrivateBetaFetchedChunk>& chunks) {
        const auto& manifest = operation.manifest();
        const auto result = store.existingEncryptedResult(
            manifest.request().requestID(), manifest.manifestSHA256(), testing::storeNow());
        FetchedChunkDelivery::send(
            store, *deriver, manifest, operation.trust(), result.value(), testing::storeNow(),
            [&](PrivateBetaFetchedChunk chunk) { chunks.push_back(std::move(chunk)); });
    }

    fs::path chunkFile(std::int64_t sequence) const {
        return operation.descriptor().directory / Store::fetchedChunkFileName(sequence);
    }

    testing::ScratchFolder root;
    testing::ScratchFolder state;
    std::shared_ptr<testing::FixedPairKey> deriver = std::make_shared<testing::FixedPairKey>();
    testing::SealedOperation operation{root.path(), "fetch_recording",
                                       R"({"firstChunk":0,"version":"kavri.recording-fetch.v2"})"};
    Store store{root.path()};
};

TEST_F(FetchedChunkDeliveryTest, EveryListedChunkGoesOutInOrderAsItsFileHoldsIt) {
    std::vector<PrivateBetaFetchedChunk> chunks;
    send(chunks);
    ASSERT_EQ(chunks.size(), 3u);
    for (std::int64_t sequence = 0; sequence < 3; ++sequence) {
        const auto& chunk = chunks[static_cast<std::size_t>(sequence)];
        EXPECT_EQ(chunk.requestID(), operation.manifest().request().requestID());
        EXPECT_EQ(chunk.sequence(), sequence);
        const std::string file = testing::readStoreFile(chunkFile(sequence));
        EXPECT_EQ(std::string(chunk.ciphertext().begin(), chunk.ciphertext().end()), file);
    }
}

// A missing file is found before the first chunk goes out; a changed one as it would go out: the
// chunks before it are sent, it and those after it are not.
TEST_F(FetchedChunkDeliveryTest, AMissingChunkFileSendsNothingAndAChangedOneNothingFromItOn) {
    const std::string kept = testing::readStoreFile(chunkFile(1));
    fs::remove(chunkFile(1));
    std::vector<PrivateBetaFetchedChunk> chunks;
    EXPECT_THROW(send(chunks), FetchedChunkUnchecked);
    EXPECT_TRUE(chunks.empty());

    std::string changed = kept;
    changed[0] = static_cast<char>(changed[0] ^ 1);
    testing::writeStoreFile(chunkFile(1), changed);
    EXPECT_THROW(send(chunks), FetchedChunkUnchecked);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].sequence(), 0);

    fs::remove(chunkFile(1));
    testing::writeStoreFile(chunkFile(1), kept);
    chunks.clear();
    send(chunks);
    EXPECT_EQ(chunks.size(), 3u);
}

}  // namespace
}  // namespace kavri::fetchedchunkdeliverytest
