/*
 * Tests both ways of building a copy status. Table-driven constructor cases move one argument just
 * past each bound, and single edits to a maximal JSON payload check key sets, types, base64 sizes
 * and ranges in the reader. A final round trip confirms that json() reproduces the payload it was
 * read from.
 */
#include "backend/protocol/PrivateBetaCopyStatus.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/testing/WireRecordTesting.hpp"
#include "platform/text/Base64.hpp"

namespace kavri::privatebetacopystatustest {
namespace {

using testing::expectChanges;
using testing::PayloadChange;
using testing::refusesMessage;

using Bytes = std::vector<std::uint8_t>;

// Both ids are 32 lower-case hex digits, the form requireRequestID accepts.
const std::string requestID = "3d4befee5a5e155c95b071d2dfae12d1";
const std::string recordingID = "57265fedb49fc330a604110b1775283c";

// A copy-name nonce: the kind bytes "KVN" 01, then eight random bytes.
const Bytes nameNonce = {0x4b, 0x56, 0x4e, 0x01, 1, 2, 3, 4, 5, 6, 7, 8};

// Every value sits at its upper bound: sequence 1023, queuedAfter 100000 and a 336-byte
// ciphertext, so the edits below need to step only one past a bound.
Json copyStatusJSON() {
    return {{"requestId", requestID},
            {"recordingId", recordingID},
            {"sequence", 1023},
            {"queuedAfter", 100000},
            {"nameNonce", base64Encode(nameNonce)},
            {"nameCiphertext", base64Encode(Bytes(336, 0xfb))}};
}

TEST(PrivateBetaCopyStatusTest, ConstructorRefusalsInOrder) {
    // Each case overrides one field of an otherwise accepted status, so a refusal points at that
    // field alone.
    struct Case {
        const char* name;
        std::string requestID = privatebetacopystatustest::requestID;
        std::string recordingID = privatebetacopystatustest::recordingID;
        std::int64_t sequence = 1023;
        std::int64_t queuedAfter = 100'000;
        std::optional<Bytes> nonce = nameNonce;
        // 17 bytes is the smallest sealed name, one byte more than the tag.
        std::optional<Bytes> ciphertext = Bytes(17, 1);
        // Cases are refusals unless they are marked accepted.
        bool accepted = false;
    };
    const std::vector<Case> cases = {
        {.name = "at the bounds", .accepted = true},
        {.name = "without a name", .nonce = {}, .ciphertext = {}, .accepted = true},
        {.name = "request id upper", .requestID = "3D4BEFEE5A5E155C95B071D2DFAE12D1"},
        {.name = "recording id short", .recordingID = recordingID.substr(2)},
        {.name = "sequence 1,024", .sequence = 1024},
        {.name = "sequence negative", .sequence = -1},
        {.name = "queued 100,001", .queuedAfter = 100'001},
        {.name = "queued negative", .queuedAfter = -1},
        {.name = "nonce without ciphertext", .ciphertext = {}},
        {.name = "ciphertext without nonce", .nonce = {}},
        {.name = "nonce of another kind",
         .nonce = Bytes{0x4b, 0x56, 0x50, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {.name = "ciphertext of 16 bytes", .ciphertext = Bytes(16, 1)},
        {.name = "ciphertext of 337 bytes", .ciphertext = Bytes(337, 1)},
    };
    for (const Case& c : cases) {
        // Construction is wrapped in a lambda so it can be run both under EXPECT_NO_THROW and for
        // the refusal check.
        const auto build = [&] {
            PrivateBetaCopyStatus(c.requestID, c.recordingID, c.sequence, c.queuedAfter, c.nonce,
                                  c.ciphertext);
        };
        if (c.accepted) {
            EXPECT_NO_THROW(build()) << c.name;
        } else {
            EXPECT_TRUE(refusesMessage(build)) << c.name;
        }
    }
}

TEST(PrivateBetaCopyStatusTest, ReaderRefusalsInOrder) {
    // Each entry is a name, an edit applied to the full payload and whether the result must be
    // accepted; entries without the flag are refusals.
    const std::vector<PayloadChange> changes = {
        {"as given", [](Json&) {}, true},
        {"without the name",
         [](Json& j) {
             // Removing both name members together gives the valid plain four-key form.
             j.erase("nameNonce");
             j.erase("nameCiphertext");
         },
         true},
        {"nonce alone", [](Json& j) { j.erase("nameCiphertext"); }},
        {"ciphertext alone", [](Json& j) { j.erase("nameNonce"); }},
        {"an extra key", [](Json& j) { j["name"] = "x"; }},
        {"recording id a number", [](Json& j) { j["recordingId"] = 5; }},
        {"sequence 3.0 reads as 3", [](Json& j) { j["sequence"] = 3.0; }, true},
        {"sequence true", [](Json& j) { j["sequence"] = true; }},
        {"queued a text", [](Json& j) { j["queuedAfter"] = "1"; }},
        {"nonce of 11 bytes", [](Json& j) { j["nameNonce"] = base64Encode(Bytes(11, 0x4b)); }},
        {"17-byte ciphertext without its final =",
         [](Json& j) {
             // 17 bytes encode as 24 characters ending in a single '='. Dropping it leaves text
             // that is refused.
             std::string text = base64Encode(Bytes(17, 1));
             j["nameCiphertext"] = text.substr(0, text.size() - 1);
         }},
        {"17-byte ciphertext", [](Json& j) { j["nameCiphertext"] = base64Encode(Bytes(17, 1)); },
         true},
        {"ciphertext of 337 bytes",
         [](Json& j) { j["nameCiphertext"] = base64Encode(Bytes(337, 1)); }},
        {"nonce of another kind", [](Json& j) { j["nameNonce"] = base64Encode(Bytes(12, 0x4b)); }},
        {"sequence 1,024", [](Json& j) { j["sequence"] = 1024; }},
        {"queued 100,001", [](Json& j) { j["queuedAfter"] = 100001; }},
    };
    // Each edited payload is given to the reader constructor, and its acceptance or refusal is
    // compared with the entry's flag.
    expectChanges(copyStatusJSON(), changes,
                  [](const Json& j) { return PrivateBetaCopyStatus(j); });
    const PrivateBetaCopyStatus status(copyStatusJSON());
    // The largest ciphertext, 336 bytes, is read without truncation.
    EXPECT_EQ(status.nameCiphertext()->size(), 336u);
    // Reading and then writing must give back the original payload, name members included.
    EXPECT_TRUE(OperationJSONEquality::same(status.json(), copyStatusJSON()));
}

}  // namespace
}  // namespace kavri::privatebetacopystatustest
