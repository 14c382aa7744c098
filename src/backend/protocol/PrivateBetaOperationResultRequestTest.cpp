/*
 * Checks the result request both ways it is built, and the JSON it writes, against a fixed now of
 * 11:00. In the constructor rows, a Case holds valid parts whose defaults are accepted. Each row
 * overrides one part with designated initializers and says whether it is accepted. The reader rows
 * each change one member of a valid object. Refusals are judged by the shared refusesMessage
 * helper.
 */
#include "backend/protocol/PrivateBetaOperationResultRequest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/testing/WireRecordTesting.hpp"

namespace kavri::privatebetaoperationresultrequesttest {
namespace {

using testing::refusesMessage;
using testing::utcAt;

using Clock = std::chrono::system_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

const std::string requestID = "3d4befee5a5e155c95b071d2dfae12d1";
const std::string manifestSHA256(64, 'e');
const Clock::time_point now = utcAt("2025-03-01T11:00:00.000Z");

TEST(PrivateBetaOperationResultRequestTest, TimesAreCutBeforeTheWindowIsJudged) {
    // A raw span of 32,400.0005 s cuts to exactly 32,400 s.
    const PrivateBetaOperationResultRequest request(
        requestID, manifestSHA256, utcAt("2025-03-01T10:00:00.000Z") + microseconds(400),
        utcAt("2025-03-01T19:00:00.000Z") + microseconds(900), now);
    // Both times lose their sub-millisecond parts. Judged uncut, the span of 32,400.0005 s would
    // be over the limit and refused.
    EXPECT_EQ(request.createdAt(), utcAt("2025-03-01T10:00:00.000Z"));
    EXPECT_EQ(request.expiresAt(), utcAt("2025-03-01T19:00:00.000Z"));

    // 18:59:59.9996 cuts to 18:59:59.999, still before an expiry of 19:00:00.000.
    EXPECT_NO_THROW(PrivateBetaOperationResultRequest(
        requestID, manifestSHA256, utcAt("2025-03-01T10:00:00.000Z"),
        utcAt("2025-03-01T19:00:00.000Z"), utcAt("2025-03-01T18:59:59.999Z") + microseconds(600)));
}

// The defaults give a four-hour window, 10:00 to 14:00, with now at 11:00 inside it, so a row sets
// only what it changes.
struct Case {
    const char* name;
    std::string requestID = privatebetaoperationresultrequesttest::requestID;
    std::string manifestSHA256 = privatebetaoperationresultrequesttest::manifestSHA256;
    Clock::time_point createdAt = utcAt("2025-03-01T10:00:00.000Z");
    Clock::time_point expiresAt = utcAt("2025-03-01T14:00:00.000Z");
    Clock::time_point now = privatebetaoperationresultrequesttest::now;
    bool accepted = false;
};

TEST(PrivateBetaOperationResultRequestTest, ConstructorRefusals) {
    const Clock::time_point created = utcAt("2025-03-01T10:00:00.000Z");
    // The edges: nine hours exactly, 32,400 s, is accepted and one millisecond more is refused. A
    // now equal to expiry is refused, while one millisecond earlier is accepted. A creation time
    // after now is allowed.
    const std::vector<Case> cases = {
        {.name = "as given", .accepted = true},
        {.name = "request id of 31 digits", .requestID = std::string(31, 'a')},
        {.name = "request id in capitals", .requestID = "3D4BEFEE5A5E155C95B071D2DFAE12D1"},
        {.name = "manifest digest of 65 digits", .manifestSHA256 = std::string(65, 'e')},
        {.name = "manifest digest with a g", .manifestSHA256 = std::string(63, 'e') + "g"},
        {.name = "span of 32,400 s",
         .expiresAt = created + std::chrono::hours(9),
         .accepted = true},
        {.name = "span of 32,400.001 s",
         .expiresAt = created + std::chrono::hours(9) + milliseconds(1)},
        {.name = "span of 0 s", .expiresAt = created},
        {.name = "negative span", .expiresAt = created - milliseconds(1)},
        {.name = "now at expiry", .now = utcAt("2025-03-01T14:00:00.000Z")},
        {.name = "now a millisecond before expiry",
         .now = utcAt("2025-03-01T13:59:59.999Z"),
         .accepted = true},
        {.name = "created after now",
         .createdAt = utcAt("2025-03-01T12:00:00.000Z"),
         .accepted = true},
    };
    for (const Case& c : cases) {
        // The temporary is built only for its checks; refusesMessage runs the lambda and judges
        // what it throws.
        const auto build = [&] {
            PrivateBetaOperationResultRequest(c.requestID, c.manifestSHA256, c.createdAt,
                                              c.expiresAt, c.now);
        };
        if (c.accepted) {
            EXPECT_NO_THROW(build()) << c.name;
        } else {
            EXPECT_TRUE(refusesMessage(build)) << c.name;
        }
    }
}

Json requestJSON() {
    return Json{{"requestId", requestID},
                {"manifestSha256", manifestSHA256},
                {"createdAtUtc", "2025-03-01T10:00:00.000Z"},
                {"expiresAtUtc", "2025-03-01T14:00:00.000Z"}};
}

TEST(PrivateBetaOperationResultRequestTest, ReaderRefusals) {
    struct Change {
        const char* name;
        std::function<void(Json&)> apply;
    };
    // "span over nine hours": 10:00:00.000 to 19:00:00.001 is 32,400.001 s. "expired": an expiry
    // of 11:00 equals now, so now is not before it, though the one-hour span is valid.
    const std::vector<Change> changes = {
        {"an extra version key", [](Json& j) { j["version"] = "kavri.private-beta-operation.v1"; }},
        {"no expiry", [](Json& j) { j.erase("expiresAtUtc"); }},
        {"request id a number", [](Json& j) { j["requestId"] = 7; }},
        {"manifest digest null", [](Json& j) { j["manifestSha256"] = nullptr; }},
        {"creation without milliseconds",
         [](Json& j) { j["createdAtUtc"] = "2025-03-01T10:00:00Z"; }},
        {"expiry with a lower-case z",
         [](Json& j) { j["expiresAtUtc"] = "2025-03-01T14:00:00.000z"; }},
        {"creation a number", [](Json& j) { j["createdAtUtc"] = 1740823200000; }},
        {"request id in capitals",
         [](Json& j) { j["requestId"] = "3D4BEFEE5A5E155C95B071D2DFAE12D1"; }},
        {"span over nine hours", [](Json& j) { j["expiresAtUtc"] = "2025-03-01T19:00:00.001Z"; }},
        {"expired", [](Json& j) { j["expiresAtUtc"] = "2025-03-01T11:00:00.000Z"; }},
    };
    for (const Change& change : changes) {
        Json json = requestJSON();
        change.apply(json);
        EXPECT_TRUE(refusesMessage([&] { PrivateBetaOperationResultRequest(json, now); }))
            << change.name;
    }
    // An array instead of an object is refused as well.
    EXPECT_TRUE(refusesMessage([] { PrivateBetaOperationResultRequest(Json::array(), now); }));
}

TEST(PrivateBetaOperationResultRequestTest, WritesWhatItReads) {
    const PrivateBetaOperationResultRequest request(requestJSON(), now);
    EXPECT_TRUE(OperationJSONEquality::same(request.json(), requestJSON()));
    // Reading the written object at the same now gives an equal record.
    EXPECT_EQ(PrivateBetaOperationResultRequest(request.json(), now), request);
    EXPECT_EQ(request.createdAt(), utcAt("2025-03-01T10:00:00.000Z"));

    // Read times stay whole milliseconds, so years past the clock's finer range read too.
    Json far = requestJSON();
    // The two times are nine hours apart and lie after the 2025 now, so only the far year itself
    // is under test.
    far["createdAtUtc"] = "999999-01-01T00:00:00.000Z";
    far["expiresAtUtc"] = "999999-01-01T09:00:00.000Z";
    EXPECT_TRUE(
        OperationJSONEquality::same(PrivateBetaOperationResultRequest(far, now).json(), far));
}

}  // namespace
}  // namespace kavri::privatebetaoperationresultrequesttest
