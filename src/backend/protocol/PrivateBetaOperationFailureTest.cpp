/*
 * Tests both PrivateBetaOperationFailure constructors through tables in which each row changes one
 * input from an accepted base and states whether it must still be accepted. Refused rows must fail
 * as a message refusal, checked through refusesMessage. The fixed times put now one hour after
 * creation and expiry four hours after creation.
 */
#include "backend/protocol/PrivateBetaOperationFailure.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "backend/protocol/testing/WireRecordTesting.hpp"

namespace kavri::privatebetaoperationfailuretest {
namespace {

using testing::expectChanges;
using testing::PayloadChange;
using testing::refusesMessage;
using testing::utcAt;

using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;

// Thirty-two lower-case hexadecimal digits, the accepted form of a request ID.
const std::string requestID = "3d4befee5a5e155c95b071d2dfae12d1";
const Clock::time_point created = utcAt("2025-03-01T10:00:00.000Z");
const Clock::time_point expires = utcAt("2025-03-01T14:00:00.000Z");
const Clock::time_point now = utcAt("2025-03-01T11:00:00.000Z");

// Each Case defaults to an accepted shape: expiry nine hours (32,400 s, the longest span allowed)
// after creation, and now one hour after creation. A row overrides only the fields it tests.
TEST(PrivateBetaOperationFailureTest, ConstructorRefusalsInOrder) {
    struct Case {
        const char* name;
        std::string requestID = privatebetaoperationfailuretest::requestID;
        Clock::time_point expiresAt = created + std::chrono::hours(9);
        Clock::time_point now = privatebetaoperationfailuretest::now;
        bool accepted = false;
    };
    // Spans are judged after cutting to whole milliseconds: 32,400 s plus 400 µs cuts to 32,400 s
    // and passes, while 32,400.001 s fails. now must be strictly before expiry, so now at expiry
    // fails and now one millisecond earlier passes.
    const std::vector<Case> cases = {
        {.name = "span of 32,400 s", .accepted = true},
        {.name = "request id of 31 digits", .requestID = requestID.substr(1)},
        {.name = "request id in capitals", .requestID = "3D4BEFEE5A5E155C95B071D2DFAE12D1"},
        {.name = "span of 0 s", .expiresAt = created},
        {.name = "span of 32,400.001 s",
         .expiresAt = created + std::chrono::hours(9) + milliseconds(1)},
        {.name = "sub-millisecond past 32,400 s cut away",
         .expiresAt = created + std::chrono::hours(9) + std::chrono::microseconds(400),
         .accepted = true},
        {.name = "now a millisecond before expiry",
         .now = created + std::chrono::hours(9) - milliseconds(1),
         .accepted = true},
        {.name = "now at expiry", .now = created + std::chrono::hours(9)},
        {.name = "now after expiry", .now = created + std::chrono::hours(10)},
    };
    for (const Case& c : cases) {
        const auto build = [&] {
            PrivateBetaOperationFailure(c.requestID, PrivateBetaOperationFailureCode::expired,
                                        created, c.expiresAt, c.now);
        };
        if (c.accepted) {
            EXPECT_NO_THROW(build()) << c.name;
        } else {
            EXPECT_TRUE(refusesMessage(build)) << c.name;
        }
    }
}

// The reader needs exactly the four keys, a known code word in lower case, and times in the
// millisecond text ending in Z, and then applies the constructor's checks. Expiry must fall
// strictly after now, so expiry at now is refused and expiry 1 ms later is read.
TEST(PrivateBetaOperationFailureTest, ReaderRefusalsInOrder) {
    const Json base = {{"requestId", requestID},
                       {"code", "expired"},
                       {"createdAtUtc", "2025-03-01T10:00:00.000Z"},
                       {"expiresAtUtc", "2025-03-01T14:00:00.000Z"}};
    const std::vector<PayloadChange> changes = {
        {"as given", [](Json&) {}, true},
        {"a version key", [](Json& j) { j["version"] = "kavri.private-beta-operation.v1"; }},
        {"no code", [](Json& j) { j.erase("code"); }},
        {"request id a number", [](Json& j) { j["requestId"] = 3; }},
        {"code in capitals", [](Json& j) { j["code"] = "EXPIRED"; }},
        {"code outside the words", [](Json& j) { j["code"] = "gone"; }},
        {"code a number", [](Json& j) { j["code"] = 7; }},
        {"creation without milliseconds",
         [](Json& j) { j["createdAtUtc"] = "2025-03-01T10:00:00Z"; }},
        {"expiry with a zone offset",
         [](Json& j) { j["expiresAtUtc"] = "2025-03-01T14:00:00.000+00:00"; }},
        {"request id of 31 digits", [](Json& j) { j["requestId"] = requestID.substr(1); }},
        {"expiry at creation", [](Json& j) { j["expiresAtUtc"] = "2025-03-01T10:00:00.000Z"; }},
        {"expiry at now", [](Json& j) { j["expiresAtUtc"] = "2025-03-01T11:00:00.000Z"; }},
        {"expiry a millisecond after now",
         [](Json& j) { j["expiresAtUtc"] = "2025-03-01T11:00:00.001Z"; }, true},
    };
    expectChanges(base, changes, [](const Json& j) { return PrivateBetaOperationFailure(j, now); });
    // The accepted base reads its code word back as the expired case.
    EXPECT_EQ(PrivateBetaOperationFailure(base, now).code(),
              PrivateBetaOperationFailureCode::expired);
    // A JSON array instead of an object is refused as a message as well.
    EXPECT_TRUE(refusesMessage([] { PrivateBetaOperationFailure(Json::array(), now); }));
}

}  // namespace
}  // namespace kavri::privatebetaoperationfailuretest
