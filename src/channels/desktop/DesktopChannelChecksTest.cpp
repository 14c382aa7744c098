/*
 * Tests the desktop channel checks with tables of texts and expected verdicts. Each table covers
 * the values accepted at the edges, including exact size limits, and the near misses: wrong case,
 * duplicate keys, extra keys, bad numbers and non-ASCII bytes. The state-event cases build
 * recording identifiers and phone digests from fixed filler strings, so every row has a valid
 * length and alphabet.
 */
#include "channels/desktop/DesktopChannelChecks.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace kavri {
namespace {

// One case: the text given to a check and whether that check should accept it.
struct Row {
    std::string text;
    bool passes;
};

// Thirty-two lowercase hex characters, the shape a recording identifier must have.
const std::string recording(32, 'a');
// Sixty-four hex digits, which form a valid phone key digest.
const std::string phone(64, '0');

// Replaces every "$R" marker with the recording filler, so long event literals stay readable.
std::string withRecording(const std::string& body) {
    std::string text = body;
    const std::string marker = "$R";
    // The search restarts from the beginning after each replacement; the filler contains no "$R",
    // so the loop ends.
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
        text.replace(at, marker.size(), recording);
    }
    return text;
}

TEST(DesktopChannelChecksTest, BackendIdentifiers) {
    // Covers both length edges (96 and 97 bytes), the empty string, a space, a two-byte UTF-8
    // letter, a backslash and an embedded NUL byte.
    const Row rows[] = {
        {"openrouter:openai/whisper-large-v3", true},
        {"whisper.cpp_base-en", true},
        {std::string(96, 'a'), true},
        {"", false},
        {std::string(97, 'a'), false},
        {"with space", false},
        {"caf\xc3\xa9", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(DesktopChannelChecks::isBackendID(row.text), row.passes) << row.text;
}

TEST(DesktopChannelChecksTest, ModelInstallEvents) {
    // Builds an event with the given received and total texts pasted in raw; extra is spliced in
    // before the closing brace to add or repeat keys.
    const auto event = [](const std::string& received, const std::string& total,
                          const std::string& extra = "") {
        return R"({"backend":"whisper:base","phase":"downloading","received":)" + received +
               R"(,"total":)" + total + extra + "}";
    };
    std::string padded = event("10", "10");
    // Spaces are inserted just after the opening brace, so the text stays valid JSON but reaches
    // 257 bytes, one over the event limit.
    padded.insert(1, std::string(257 - padded.size(), ' '));
    // The cases show that 10.0 and 1e2 count as whole numbers while 1.5, booleans and quoted
    // numbers do not, and that a repeated "total" key is refused.
    const Row rows[] = {
        {event("10", "10"), true},
        {event("0", "1"), true},
        {event("10.0", "1e2"), true},
        {event("0", "0"), false},
        {event("11", "10"), false},
        {event("-1", "10"), false},
        {event("1.5", "10"), false},
        {event("true", "10"), false},
        {event("0", "true"), false},
        {event("0", "\"10\""), false},
        {event("0", "10", R"(,"extra":1)"), false},
        {event("0", "10", R"(,"total":10)"), false},
        {R"({"backend":"bad id","phase":"waiting","received":0,"total":1})", false},
        {R"({"backend":"b","phase":"Waiting","received":0,"total":1})", false},
        {R"({"backend":"b","phase":"no_room","received":0,"total":1})", true},
        {R"({"backend":1,"phase":"no_room","received":0,"total":1})", false},
        {R"({"backend":"b","phase":"no_room","received":0})", false},
        {R"([1])", false},
        {"", false},
        {padded, false},
    };
    // Guards the padding arithmetic, so the last row really tests one byte over the limit.
    EXPECT_EQ(padded.size(), 257u);
    for (const Row& row : rows) {
        EXPECT_EQ(DesktopChannelChecks::isModelInstallEvent(row.text), row.passes) << row.text;
    }
}

TEST(DesktopChannelChecksTest, PairingAddresses) {
    const Row rows[] = {
        {"192.168.1.20:52000", true}, {"999.1.1.1:99999", true}, {"0.0.0.0:0", true},
        {"1.1.1:80", false},          {"1.1.1.1.1:80", false},   {"host.local:80", false},
        {"1.1.1.1", false},           {"1.1.1.1:", false},       {"1.1.1.1:123456", false},
        {"1234.1.1.1:1", false},      {"1.1.1.1:80 ", false},    {" 1.1.1.1:80", false},
        {"\xd9\xa1.1.1.1:1", false},  {"1..1.1:1", false},       {"", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(DesktopChannelChecks::isPairingAddress(row.text), row.passes) << row.text;
    }
}

TEST(DesktopChannelChecksTest, ContentFreeStateEvents) {
    // The shared head of the activity events: a valid link and contact, still missing the action
    // and the closing brace.
    const std::string activity = R"({"state":"phone_activity","link":"network","contact":true,)";
    // Each event kind gets a passing row and rows that break one rule each: the key set, a value
    // vocabulary, a length, or a cross-key rule.
    const Row rows[] = {
        {R"({"state":"idle"})", true},
        {R"( { "state" : "phone_replaced" } )", true},
        {R"({"state":"idle","note":"hello"})", false},
        {R"({"state":"Idle"})", false},
        {R"({"state":"idle","state":"idle"})", false},
        {R"({"state":"unknown"})", false},
        {R"({"state":1})", false},
        {R"({"other":"idle"})", false},
        {R"({"state":"pair_window"})", true},
        {R"({"state":"pair_window","address":"10.0.0.2:52000"})", true},
        {R"({"state":"pair_window","address":"mac.local:52000"})", false},
        {R"({"state":"pair_window","address":"1.2.3.4.5:52000"})", false},
        {R"({"state":"backend_unavailable"})", true},
        {R"({"state":"backend_unavailable","reason":"credentials"})", true},
        {R"({"state":"backend_unavailable","reason":"link_start"})", true},
        {R"({"state":"backend_unavailable","reason":"anything else"})", false},
        {R"({"state":"pairing_code","code":"0A1B2-C3D4E"})", true},
        {R"({"state":"pairing_code","code":"0a1b2-c3d4e"})", false},
        {R"({"state":"pairing_code","code":"0A1B212C3D4"})", false},
        {R"({"state":"pairing_code","code":"0A1B-C3D4E"})", false},
        {R"({"state":"pairing_code","code":"0A1B2-C3D4EF"})", false},
        {R"({"state":"pairing_code","code":"0G1B2-C3D4E"})", false},
        {R"({"state":"pairing_code"})", false},
        {R"({"state":"phone_takeover"})", true},
        {R"({"state":"phone_takeover","phone":")" + phone + "\"}", true},
        {R"({"state":"phone_takeover","phone":")" + std::string(64, 'A') + "\"}", false},
        {R"({"state":"phone_check_in","standing":"waits_for_phone"})", true},
        {R"({"state":"phone_check_in","standing":"kept"})", false},
        {R"({"state":"phone_recordings","standing":"kept"})", true},
        {R"({"state":"phone_recordings","standing":"in_touch"})", false},
        {R"({"state":"phone_waiting","jobs":0})", true},
        {R"({"state":"phone_waiting","jobs":32})", true},
        {R"({"state":"phone_waiting","jobs":33})", false},
        {R"({"state":"phone_waiting","jobs":-1})", false},
        {R"({"state":"phone_waiting","jobs":true})", false},
        {R"({"state":"phone_waiting","jobs":2.5})", false},
        {withRecording(
             R"({"state":"phone_waiting_job","action":"transcribe","recording":"$R","held":"sending"})"),
         true},
        {withRecording(
             R"({"state":"phone_waiting_job","action":"refresh","recording":"$R","held":"turn"})"),
         false},
        {R"({"state":"phone_waiting_job","action":"transcribe","recording":"abc","held":"turn"})",
         false},
        {withRecording(
             R"({"state":"phone_job_ended","action":"write_outline","recording":"$R","outcome":"sent"})"),
         true},
        {withRecording(
             R"({"state":"phone_job_ended","action":"write_outline","recording":"$R","outcome":"sent","reason":"expired"})"),
         false},
        {withRecording(
             R"({"state":"phone_job_ended","action":"transcribe","recording":"$R","outcome":"failed","reason":"not_enough_memory"})"),
         true},
        {withRecording(
             R"({"state":"phone_job_ended","action":"transcribe","recording":"$R","outcome":"failed","reason":"out of memory"})"),
         false},
        {withRecording(
             R"({"state":"phone_job_ended","action":"transcribe","recording":"$R","outcome":"failed"})"),
         true},
        {activity + R"("action":"idle"})", true},
        {activity + R"("action":"refresh","after":5})", false},
        {withRecording(activity + R"("action":"transcribe","recording":"$R"})"), true},
        {withRecording(activity + R"("action":"idle","recording":"$R"})"), false},
        {withRecording(activity +
                       R"("action":"transcribe","recording":"$R","after":100000,"held":"turn"})"),
         true},
        {withRecording(activity + R"("action":"transcribe","recording":"$R","after":100001})"),
         false},
        {withRecording(activity + R"("action":"transcribe","recording":"$R","held":"sending"})"),
         false},
        {withRecording(activity + R"("action":"transcribe","recording":"$R","done":4,"of":4})"),
         true},
        {withRecording(activity + R"("action":"transcribe","recording":"$R","done":5,"of":4})"),
         false},
        {withRecording(activity + R"("action":"transcribe","recording":"$R","done":0,"of":0})"),
         false},
        {withRecording(activity + R"("action":"transcribe","recording":"$R","done":1,"of":10001})"),
         false},
        {withRecording(activity + R"("action":"transcribe","recording":"$R","done":1})"), false},
        {withRecording(activity + R"("action":"transcribe","done":1,"of":2})"), false},
        {R"({"state":"phone_activity","link":"wifi","contact":true,"action":"idle"})", false},
        {R"({"state":"phone_activity","link":"network","contact":1,"action":"idle"})", false},
        {R"({"state":"idle"} )" + std::string(256, ' '), false},
        {R"({"state":"idle","x":{"a":1,"a":2}})", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(DesktopChannelChecks::isContentFreeEvent(row.text), row.passes) << row.text;
    }
}

TEST(DesktopChannelChecksTest, GoogleAnswers) {
    // Extra keys, including a nested object, must come back unchanged in the returned answer.
    const std::string whole = R"({"signedIn":true,"devices":[],"email":"a@b.c","n":{"x":1}})";
    ASSERT_TRUE(DesktopChannelChecks::googleAnswer(whole));
    EXPECT_EQ(*DesktopChannelChecks::googleAnswer(whole), Json::parse(whole));
    std::string large = R"({"signedIn":false,"devices":[],"pad":""})";
    // The x's go inside the empty "pad" string, growing the text to exactly the 16,384-byte limit
    // while keeping it valid.
    large.insert(large.size() - 2, std::string(16'384 - large.size(), 'x'));
    EXPECT_TRUE(DesktopChannelChecks::googleAnswer(large));
    const Row refused[] = {
        {R"({"signedIn":true,"devices":{}})", false},
        {R"({"signedIn":1,"devices":[]})", false},
        {R"({"devices":[]})", false},
        {R"({"signedIn":true})", false},
        {R"({"signedIn":true,"devices":[],"signedIn":false})", false},
        {R"([{"signedIn":true,"devices":[]}])", false},
        {"not json", false},
        {large + " ", false},
    };
    for (const Row& row : refused) {
        // Only the first 80 characters are printed, so the large case does not flood the failure
        // output.
        EXPECT_FALSE(DesktopChannelChecks::googleAnswer(row.text)) << row.text.substr(0, 80);
    }
}

}  // namespace
}  // namespace kavri
