/*
 * Tests the completion record and two small readers. For a building constructor, the tests probe
 * the acknowledgement's window at and around both ends. They check that a built record copies the
 * acknowledgement's identifiers and round-trips through JSON, and that the reader refuses each
 * single-field change. They also check that a far-future time passes the reader, since no window
 * is known there. The job request and withdrawn readers get their own round-trip and refusal
 * tests.
 */
#include "backend/protocol/PrivateBetaOperationCompletion.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/protocol/PrivateBetaOperationImportAcknowledgement.hpp"
#include "backend/protocol/PrivateBetaOperationJobRequest.hpp"
#include "backend/protocol/testing/WireRecordTesting.hpp"
#include "platform/testing/TestData.hpp"

namespace kavri::privatebetaoperationcompletiontest {
namespace {

using testing::refusesMessage;
using testing::utcAt;

using Clock = std::chrono::system_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Imported at 11:30, expiring at 14:00.
const PrivateBetaOperationImportAcknowledgement& acknowledgement() {
    // The acknowledgement is read once from the shared test vectors, at a reading time of 11:45,
    // which lies inside its window.
    static const PrivateBetaOperationImportAcknowledgement read(
        testing::testDataJson("protocol/import-acknowledgement-vectors.json").at("payload"),
        utcAt("2025-03-01T11:45:00.000Z"));
    return read;
}

TEST(PrivateBetaOperationCompletionTest, CompletesWithinTheAcknowledgementsWindow) {
    const UtcMilliseconds imported = acknowledgement().importedAt();
    const UtcMilliseconds expires = acknowledgement().expiresAt();
    // Each pair is a completion time and whether it must be accepted. One millisecond outside
    // either end is refused, and both ends themselves are accepted.
    const std::vector<std::pair<Clock::time_point, bool>> times = {
        {imported, true},
        {imported - milliseconds(1), false},
        {expires, true},
        {expires + microseconds(999), true},  // cut to the expiry itself
        {expires + milliseconds(1), false},
    };
    for (const auto& [completedAt, accepted] : times) {
        const auto build = [&] { PrivateBetaOperationCompletion(acknowledgement(), completedAt); };
        if (accepted) {
            EXPECT_NO_THROW(build())
                << PrivateBetaOperationUTC::string(PrivateBetaOperationUTC::canonical(completedAt));
        } else {
            EXPECT_TRUE(refusesMessage(build));
        }
    }

    const PrivateBetaOperationCompletion completion(acknowledgement(), expires);
    EXPECT_EQ(completion.requestID(), acknowledgement().requestID());
    EXPECT_EQ(completion.manifestSHA256(), acknowledgement().manifestSHA256());
    EXPECT_EQ(completion.resultCiphertextSHA256(), acknowledgement().resultCiphertextSHA256());
    EXPECT_EQ(completion.importAcknowledgementSHA256(), acknowledgement().canonicalPayloadSHA256());
    EXPECT_EQ(completion.completedAt(), expires);
    // The expiry is written in canonical UTC text with three fractional digits.
    EXPECT_EQ(completion.json().at("completedAtUtc"), "2025-03-01T14:00:00.000Z");
    EXPECT_EQ(PrivateBetaOperationCompletion(completion.json()), completion);
}

TEST(PrivateBetaOperationCompletionTest, ReaderRefusals) {
    // 12:00 lies inside the 11:30 to 14:00 window, so this payload is valid and serves as the base
    // for each change.
    const Json written =
        PrivateBetaOperationCompletion(acknowledgement(), utcAt("2025-03-01T12:00:00.000Z")).json();
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> changes = {
        {"a sixth key", [](Json& j) { j["version"] = "kavri.private-beta-operation.v1"; }},
        {"no completion time", [](Json& j) { j.erase("completedAtUtc"); }},
        {"acknowledgement digest a number", [](Json& j) { j["importAckSha256"] = 0; }},
        {"completion time without milliseconds",
         [](Json& j) { j["completedAtUtc"] = "2025-03-01T12:00:00Z"; }},
        {"request id of 31 digits", [](Json& j) { j["requestId"] = std::string(31, 'a'); }},
        {"manifest digest of 63 digits",
         [](Json& j) { j["manifestSha256"] = std::string(63, 'a'); }},
        {"result digest with a g",
         [](Json& j) { j["resultCiphertextSha256"] = std::string(64, 'g'); }},
        {"acknowledgement digest in capitals",
         [](Json& j) {
             std::string digest = j["importAckSha256"];
             // The digest text is lower case; in capitals it is the same value but fails the
             // lower-case digest check.
             std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
             j["importAckSha256"] = digest;
         }},
    };
    // The unchanged payload must pass, so that every refusal below comes from its own change.
    EXPECT_NO_THROW(PrivateBetaOperationCompletion{written});
    for (const auto& [name, apply] : changes) {
        Json json = written;
        apply(json);
        EXPECT_TRUE(refusesMessage([&] { PrivateBetaOperationCompletion{json}; })) << name;
    }
    // Without the acknowledgement the reader judges no time.
    Json late = written;
    // This time lies far past the expiry, but the reader has no acknowledgement and so no window
    // to apply.
    late["completedAtUtc"] = "2099-01-01T00:00:00.000Z";
    EXPECT_NO_THROW(PrivateBetaOperationCompletion{late});
}

// A job request has exactly one key, "requestId", holding 32 lower-case hex digits. Both the
// reader and the constructor refuse a 33-digit id.
TEST(PrivateBetaOperationJobRequestTest, ReaderRefusals) {
    const std::string id = "3d4befee5a5e155c95b071d2dfae12d1";
    const PrivateBetaOperationJobRequest request(id);
    EXPECT_EQ(PrivateBetaOperationJobRequest(request.json()), request);
    EXPECT_EQ(request.json(), Json({{"requestId", id}}));
    const std::vector<std::pair<const char*, Json>> refused = {
        {"a second key", {{"requestId", id}, {"stage", "transcribe"}}},
        {"31 digits", {{"requestId", id.substr(1)}}},
        {"capitals", {{"requestId", "3D4BEFEE5A5E155C95B071D2DFAE12D1"}}},
        {"a number", {{"requestId", 3}}},
        {"no key", Json::object()},
    };
    for (const auto& [name, json] : refused) {
        EXPECT_TRUE(refusesMessage([&] { PrivateBetaOperationJobRequest{json}; })) << name;
    }
    EXPECT_TRUE(refusesMessage([&] { PrivateBetaOperationJobRequest(id + "0"); }));
}

TEST(PrivateBetaOperationJobRequestTest, WithdrawnReaderRefusals) {
    const std::string id = "3d4befee5a5e155c95b071d2dfae12d1";
    // Both values of started must round-trip, and each is written as a JSON boolean.
    for (const bool started : {false, true}) {
        const PrivateBetaOperationWithdrawn withdrawn(id, started);
        EXPECT_EQ(PrivateBetaOperationWithdrawn(withdrawn.json()), withdrawn);
        EXPECT_EQ(withdrawn.json().at("started"), started);
    }
    // "started" must be a boolean: 1 and "true" are refused, as is a missing key or an extra one.
    const std::vector<std::pair<const char*, Json>> refused = {
        {"started as 1", {{"requestId", id}, {"started", 1}}},
        {"started as text", {{"requestId", id}, {"started", "true"}}},
        {"no started", {{"requestId", id}}},
        {"a third key", {{"requestId", id}, {"started", true}, {"paused", false}}},
        {"request id null", {{"requestId", nullptr}, {"started", true}}},
        {"31 digits", {{"requestId", id.substr(1)}, {"started", true}}},
    };
    for (const auto& [name, json] : refused) {
        EXPECT_TRUE(refusesMessage([&] { PrivateBetaOperationWithdrawn{json}; })) << name;
    }
}

}  // namespace
}  // namespace kavri::privatebetaoperationcompletiontest
