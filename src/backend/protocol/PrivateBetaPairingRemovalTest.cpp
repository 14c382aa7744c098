/*
 * Tests the removal reader row by row against single-field changes, checks that names() matches
 * only on all three fields, and checks that a refresh payload keeps unknown members while refusing
 * a wrong version or frame type.
 */
#include "backend/protocol/PrivateBetaPairingRemoval.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/protocol/testing/WireRecordTesting.hpp"

namespace kavri {
namespace {

using testing::expectChanges;
using testing::PayloadChange;
using testing::refusesMessage;

// The lengths are 32 digits for the session and 64 for the digest and the key, which matches the
// lengths the reader accepts.
const std::string sessionID = "3d603a248e75d596492bdfbc9bf9f9f3";
const std::string transcriptSHA256 =
    "3cdd61f2ae55dd41f2f9539feb084dbdd819d12e1c93c369b02ff4c59d2e1fa0";
const std::string mobileKeyID = "059f5d50a67a9eb5a6f2786092d55478131925bd2368d7d61952ae1a260a7980";

// Builds a valid removal object; only the frame type differs between the request and response
// variants.
Json removalJSON(const char* frameType) {
    return {{"version", "kavri.private-beta-pairing-removal.v1"},
            {"frameType", frameType},
            {"sessionId", sessionID},
            {"transcriptSha256", transcriptSHA256},
            {"mobileDeviceKeyId", mobileKeyID}};
}

TEST(PrivateBetaPairingRemovalTest, ReaderRefusalsInOrder) {
    // Each row changes one field of the response object; only the unchanged row is accepted, so
    // each refusal is due to that single change.
    const std::vector<PayloadChange> changes = {
        {"as given", [](Json&) {}, true},
        {"no version", [](Json& j) { j.erase("version"); }},
        {"refresh version",
         [](Json& j) { j["version"] = "kavri.private-beta-pairing-refresh.v1"; }},
        {"request frame type", [](Json& j) { j["frameType"] = "removal_request"; }},
        {"session a number", [](Json& j) { j["sessionId"] = 1; }},
        {"session in capitals",
         [](Json& j) { j["sessionId"] = "3D603A248E75D596492BDFBC9BF9F9F3"; }},
        {"transcript digest of 63",
         [](Json& j) { j["transcriptSha256"] = transcriptSHA256.substr(1); }},
        {"device key of 65", [](Json& j) { j["mobileDeviceKeyId"] = mobileKeyID + "0"; }},
    };
    // Wraps the removal with json() and equality so that expectChanges can check that an accepted
    // row round-trips.
    const auto read = [](const Json& j) {
        struct Read {
            PrivateBetaPairingRemoval removal;
            Json json() const { return removal.json("removal_response"); }
            bool operator==(const Read& other) const { return removal == other.removal; }
        };
        return Read{PrivateBetaPairingRemoval(j, "removal_response")};
    };
    // The base object carries the response frame type, which is why the row that sets
    // "removal_request" must be refused.
    expectChanges(removalJSON("removal_response"), changes, read);
    // The request read as a request is accepted, and written with the frame type given.
    const PrivateBetaPairingRemoval removal(removalJSON("removal_request"), "removal_request");
    // The same object read with a matching frame type is accepted, and it is written back
    // byte-for-byte equal.
    EXPECT_EQ(removal.json("removal_request"), removalJSON("removal_request"));
    // An empty transcript digest makes the string constructor throw invalidMessage, just as the
    // reader would.
    EXPECT_TRUE(refusesMessage([] { PrivateBetaPairingRemoval(sessionID, "", mobileKeyID); }));
}

TEST(PrivateBetaPairingRemovalTest, NamesOnlyItsOwnPairing) {
    const PrivateBetaPairingRemoval removal(sessionID, transcriptSHA256, mobileKeyID);
    EXPECT_TRUE(removal.names(sessionID, transcriptSHA256, mobileKeyID));
    // Each of the three rows replaces a single argument with zeros of the right length, so each
    // false result is due to one mismatched field.
    EXPECT_FALSE(removal.names(sessionID, transcriptSHA256, std::string(64, '0')));
    EXPECT_FALSE(removal.names(std::string(32, '0'), transcriptSHA256, mobileKeyID));
    EXPECT_FALSE(removal.names(sessionID, std::string(64, '0'), mobileKeyID));
}

// The refresh object carries a nested "extra" member that is never read; the first check proves it
// survives untouched.
TEST(PrivateBetaPairingRefreshPayloadTest, ChecksVersionAndFrameTypeAndKeepsTheRest) {
    const Json object = {{"version", "kavri.private-beta-pairing-refresh.v1"},
                         {"frameType", "refresh_request"},
                         {"extra", {{"b", 1}, {"a", "x/y"}}}};
    EXPECT_EQ(PrivateBetaPairingRefreshPayload(object, "refresh_request").json(), object);
    const std::vector<PayloadChange> refused = {
        {"no version", [](Json& j) { j.erase("version"); }},
        {"version a number", [](Json& j) { j["version"] = 1; }},
        {"removal version",
         [](Json& j) { j["version"] = "kavri.private-beta-pairing-removal.v1"; }},
        {"no frame type", [](Json& j) { j.erase("frameType"); }},
        {"response frame type", [](Json& j) { j["frameType"] = "refresh_response"; }},
    };
    // Each change is applied to a fresh copy, so refusals do not accumulate between rows.
    for (const auto& change : refused) {
        Json json = object;
        change.apply(json);
        EXPECT_TRUE(refusesMessage([&] {
            PrivateBetaPairingRefreshPayload(json, "refresh_request");
        })) << change.name;
    }
    // A JSON array without the two keys is refused as a message, not through some other error.
    EXPECT_TRUE(
        refusesMessage([] { PrivateBetaPairingRefreshPayload(Json::array(), "refresh_request"); }));
}

}  // namespace
}  // namespace kavri
