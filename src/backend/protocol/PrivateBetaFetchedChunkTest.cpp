/*
 * Tests the chunk record at its limits. The constructor test accepts the extreme sequence 4,095
 * and the ciphertext sizes 17 and 960,016, and refuses one step past each limit. The reader test
 * starts from a written payload and changes one thing per row (an extra key, a wrong type, a
 * digest in capitals or over other bytes, an out-of-range sequence, a too-short body), and expects
 * each row to be refused. It then checks that the unchanged payload reads back to the original.
 */
#include "backend/protocol/PrivateBetaFetchedChunk.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/OperationRecordReading.hpp"
#include "backend/protocol/testing/WireRecordTesting.hpp"
#include "platform/text/Base64.hpp"

namespace kavri::privatebetafetchedchunktest {
namespace {

using testing::refusesMessage;

using Bytes = std::vector<std::uint8_t>;

const std::string requestID = "3d4befee5a5e155c95b071d2dfae12d1";

const Bytes body(40, 0x5a);

TEST(PrivateBetaFetchedChunkTest, ConstructorRefusalsInOrder) {
    EXPECT_NO_THROW(PrivateBetaFetchedChunk(requestID, 4095, Bytes(960'016, 1)));
    EXPECT_NO_THROW(PrivateBetaFetchedChunk(requestID, 0, Bytes(17, 1)));
    EXPECT_TRUE(refusesMessage([] { PrivateBetaFetchedChunk(requestID.substr(1), 0, body); }));
    EXPECT_TRUE(refusesMessage([] { PrivateBetaFetchedChunk(requestID, 4096, body); }));
    EXPECT_TRUE(refusesMessage([] { PrivateBetaFetchedChunk(requestID, -1, body); }));
    EXPECT_TRUE(refusesMessage([] { PrivateBetaFetchedChunk(requestID, 0, Bytes(16, 1)); }));
    EXPECT_TRUE(refusesMessage([] { PrivateBetaFetchedChunk(requestID, 0, Bytes(960'017, 1)); }));
}

TEST(PrivateBetaFetchedChunkTest, ReaderRefusalsInOrder) {
    const PrivateBetaFetchedChunk chunk(requestID, 7, body);
    const Json base = chunk.json();
    EXPECT_FALSE(base.contains("ciphertext"));
    EXPECT_EQ(base.size(), 3u);
    struct Row {
        const char* name;
        std::function<void(Json&)> apply;
        // Each row uses the shared 40-byte body unless it names its own bytes, which lets a row
        // test the written digest against a different body.
        Bytes body = privatebetafetchedchunktest::body;
    };
    const std::vector<Row> rows = {
        {"a ciphertext key", [](Json& j) { j["ciphertext"] = base64Encode(body); }},
        {"request id null", [](Json& j) { j["requestId"] = nullptr; }},
        {"sequence 7.5", [](Json& j) { j["sequence"] = 7.5; }},
        {"digest in capitals",
         [](Json& j) {
             // The written digest is lower case; in capitals it names the same bytes but no longer
             // equals the computed text.
             std::string digest = j["ciphertextSha256"];
             for (char& c : digest) c = static_cast<char>(std::toupper(c));
             j["ciphertextSha256"] = digest;
         }},
        {"digest of other bytes", [](Json&) {}, Bytes(40, 0x5b)},
        {"sequence 4,096", [](Json& j) { j["sequence"] = 4096; }},
        {"a 16-byte body",
         [](Json& j) {
             // A valid 17-byte record is built only to borrow a well-formed digest, because no
             // record over 16 bytes can be constructed.
             j["ciphertextSha256"] =
                 PrivateBetaFetchedChunk(requestID, 0, Bytes(17, 0)).json()["ciphertextSha256"];
         },
         Bytes(16, 0)},
    };
    for (const Row& row : rows) {
        // Each row starts from a fresh copy of the base payload, so the changes never accumulate.
        Json json = base;
        row.apply(json);
        EXPECT_TRUE(refusesMessage([&] { PrivateBetaFetchedChunk(json, row.body); })) << row.name;
    }
    // The defaulted == compares every field, including the recomputed digest and the ciphertext
    // itself.
    EXPECT_EQ(PrivateBetaFetchedChunk(base, body), chunk);
}

}  // namespace
}  // namespace kavri::privatebetafetchedchunktest
