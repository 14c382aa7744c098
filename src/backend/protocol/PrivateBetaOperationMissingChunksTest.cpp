/*
 * Tests PrivateBetaOperationMissingChunks against two fixture manifests, one that declares a
 * recording record and one that does not. Each Case changes one value from an accepted default and
 * says whether construction must succeed. The reader cases alter a valid written object before
 * reading it back. Refusals are expected through refusesMessage, and the round-trip test shows
 * that the identifiers and expiry come from the manifest.
 */
#include "backend/protocol/PrivateBetaOperationMissingChunks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"
#include "backend/protocol/testing/WireRecordTesting.hpp"
#include "platform/testing/TestData.hpp"

namespace kavri::privatebetaoperationmissingchunkstest {
namespace {

using testing::refusesMessage;
using testing::utcAt;

using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;
using Sequences = std::vector<std::int64_t>;

// Both manifests hold two chunks; their requests run from 10:00 to 14:00.
const Clock::time_point now = utcAt("2025-03-01T11:00:00.000Z");
// Half an hour after the request's 10:00 creation, so the default creation time passes the
// not-before rule.
const Clock::time_point created = utcAt("2025-03-01T10:30:00.000Z");

const PrivateBetaAnalysisManifest& withRecord() {
    return testing::manifestWithRecordingRecord();
}

const PrivateBetaAnalysisManifest& withoutRecord() {
    return testing::manifestWithoutRecordingRecord();
}

struct Case {
    const char* name;
    // Together, the defaults form an accepted case: the plain manifest, both chunks missing, no
    // flag, and times inside the request.
    const PrivateBetaAnalysisManifest* manifest = &withoutRecord();
    Sequences sequences = {0, 1};
    Clock::time_point createdAt = created;
    Clock::time_point now = privatebetaoperationmissingchunkstest::now;
    std::optional<bool> recordingRecordMissing = std::nullopt;
    // False by default, so a case must opt in to be expected to construct.
    bool accepted = false;
};

TEST(PrivateBetaOperationMissingChunksTest, ConstructorRefusals) {
    // Designated initializers name only the changed fields and must keep Case's declaration order.
    // At the edges, creation at 10:00 is accepted and 09:59:59.999 is refused, and now at the
    // 14:00 expiry is refused. 1,441 sequences is one over the limit. With two chunks, 2 is out of
    // range, and {1, 1} and {1, 0} break strict order.
    const std::vector<Case> cases = {
        {.name = "as given", .accepted = true},
        {.name = "record flag without a declared record", .recordingRecordMissing = false},
        {.name = "declared record without the flag", .manifest = &withRecord()},
        {.name = "declared record, still missing",
         .manifest = &withRecord(),
         .recordingRecordMissing = true,
         .accepted = true},
        {.name = "now at the request's expiry", .now = utcAt("2025-03-01T14:00:00.000Z")},
        {.name = "created with the request",
         .createdAt = utcAt("2025-03-01T10:00:00.000Z"),
         .accepted = true},
        {.name = "created a millisecond before the request",
         .createdAt = utcAt("2025-03-01T09:59:59.999Z")},
        {.name = "created at the request's expiry",
         .createdAt = utcAt("2025-03-01T14:00:00.000Z"),
         .now = utcAt("2025-03-01T13:00:00.000Z")},
        {.name = "no sequences", .sequences = {}, .accepted = true},
        {.name = "1,441 sequences", .sequences = Sequences(1441, 0)},
        {.name = "sequence -1", .sequences = {-1, 0}},
        {.name = "sequence equal to the chunk count", .sequences = {0, 2}},
        {.name = "a sequence repeated", .sequences = {1, 1}},
        {.name = "sequences descending", .sequences = {1, 0}},
        {.name = "last chunk alone", .sequences = {1}, .accepted = true},
    };
    for (const Case& c : cases) {
        // The lambda rebuilds from the case each time it runs, so both branches call the
        // constructor afresh.
        const auto build = [&] {
            PrivateBetaOperationMissingChunks(*c.manifest, c.sequences, c.createdAt, c.now,
                                              c.recordingRecordMissing);
        };
        if (c.accepted) {
            EXPECT_NO_THROW(build()) << c.name;
        } else {
            EXPECT_TRUE(refusesMessage(build)) << c.name;
        }
    }
}

TEST(PrivateBetaOperationMissingChunksTest, TakesIdentifiersAndExpiryFromTheManifest) {
    // The caller gives only the sequences, the times and the flag; the manifest supplies the rest.
    const PrivateBetaOperationMissingChunks missing(withRecord(), {1}, created, now, false);
    EXPECT_EQ(missing.requestID(), withRecord().request().requestID());
    EXPECT_EQ(missing.manifestSHA256(), withRecord().manifestSHA256());
    EXPECT_EQ(missing.expiresAt(), withRecord().request().expiresAt());
    // The flag is false, not absent: a declared record that has arrived still needs the key.
    EXPECT_EQ(missing.recordingRecordMissing(), std::optional<bool>(false));

    const Json json = missing.json();
    EXPECT_EQ(json.at("version"), "kavri.private-beta-operation.v1");
    EXPECT_EQ(json.at("frameType"), "missing_chunks");
    EXPECT_EQ(json.at("recordingRecordMissing"), false);
    // Reading the written object against the same manifest gives an equal value.
    EXPECT_EQ(PrivateBetaOperationMissingChunks(json, withRecord(), now), missing);

    const PrivateBetaOperationMissingChunks plain(withoutRecord(), {}, created, now, std::nullopt);
    // The plain manifest's payload has no flag key at all, and an empty sequence list still
    // round-trips.
    EXPECT_FALSE(plain.json().contains("recordingRecordMissing"));
    EXPECT_EQ(PrivateBetaOperationMissingChunks(plain.json(), withoutRecord(), now), plain);
}

TEST(PrivateBetaOperationMissingChunksTest, ReaderRefusals) {
    struct Change {
        const char* name;
        const PrivateBetaAnalysisManifest* manifest;
        std::function<void(Json&)> apply;
        bool accepted = false;
    };
    // These are pointers, so each row of the table can pick either manifest.
    const auto* with = &withRecord();
    const auto* without = &withoutRecord();
    const std::vector<Change> changes = {
        {"as written", with, [](Json&) {}, true},
        {"record flag missing", with, [](Json& j) { j.erase("recordingRecordMissing"); }},
        {"record flag for a manifest without a record", without,
         [](Json& j) { j["recordingRecordMissing"] = true; }},
        {"record flag 1", with, [](Json& j) { j["recordingRecordMissing"] = 1; }},
        {"an eighth key", without, [](Json& j) { j["sequence"] = 0; }},
        {"another version", with,
         [](Json& j) { j["version"] = "kavri.private-beta-operation.v2"; }},
        {"another frame type", with, [](Json& j) { j["frameType"] = "missing"; }},
        {"another request", with,
         [](Json& j) { j["requestId"] = "00000000000000000000000000000000"; }},
        {"the other manifest's digest", with,
         [](Json& j) { j["manifestSha256"] = withoutRecord().manifestSHA256(); }},
        {"sequences an object", with, [](Json& j) { j["missingSequences"] = Json::object(); }},
        {"expiry a millisecond later", with,
         [](Json& j) { j["expiresAtUtc"] = "2025-03-01T14:00:00.001Z"; }},
        {"expiry a millisecond earlier", with,
         [](Json& j) { j["expiresAtUtc"] = "2025-03-01T13:59:59.999Z"; }},
        {"creation without milliseconds", with,
         [](Json& j) { j["createdAtUtc"] = "2025-03-01T10:30:00Z"; }},
        {"creation a millisecond before the request", with,
         [](Json& j) { j["createdAtUtc"] = "2025-03-01T09:59:59.999Z"; }},
        {"sequence 1.0", with,
         [](Json& j) {
             // An integral double is read as the integer, so this case is accepted.
             j["missingSequences"] = {0, 1.0};
         },
         true},
        {"sequence 0.5", with, [](Json& j) { j["missingSequences"] = {0.5}; }},
        {"sequence true", with, [](Json& j) { j["missingSequences"] = {true}; }},
        {"sequence text", with, [](Json& j) { j["missingSequences"] = {"1"}; }},
        {"sequence 2", with, [](Json& j) { j["missingSequences"] = {2}; }},
        {"sequences descending", with,
         [](Json& j) {
             j["missingSequences"] = {1, 0};
         }},
    };
    for (const Change& change : changes) {
        // Uses a valid flag for the manifest, so the starting object is always readable and only
        // the change can break it.
        const std::optional<bool> flag =
            change.manifest->recordingRecord() ? std::optional<bool>(true) : std::nullopt;
        // The written object starts with sequences {0, 1} and the fixed times; the change then
        // alters one member, so 'sequence 2' fails because 2 equals the chunk count.
        Json json =
            PrivateBetaOperationMissingChunks(*change.manifest, {0, 1}, created, now, flag).json();
        change.apply(json);
        const auto read = [&] { PrivateBetaOperationMissingChunks(json, *change.manifest, now); };
        if (change.accepted) {
            EXPECT_NO_THROW(read()) << change.name;
        } else {
            EXPECT_TRUE(refusesMessage(read)) << change.name;
        }
    }
    // The same object read against the other manifest.
    const Json plain =
        PrivateBetaOperationMissingChunks(withoutRecord(), {0}, created, now, std::nullopt).json();
    // This object has no flag key, so the manifest that declares a record refuses it.
    EXPECT_TRUE(
        refusesMessage([&] { PrivateBetaOperationMissingChunks(plain, withRecord(), now); }));
    // Read at 14:00, the request's expiry, the same object is refused because now must lie before
    // the expiry.
    EXPECT_TRUE(refusesMessage([&] {
        PrivateBetaOperationMissingChunks(plain, withoutRecord(),
                                          utcAt("2025-03-01T14:00:00.000Z"));
    }));
}

}  // namespace
}  // namespace kavri::privatebetaoperationmissingchunkstest
