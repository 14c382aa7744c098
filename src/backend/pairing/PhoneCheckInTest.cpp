/*
 * Exercises the check-in code with gtest: cutting readings to milliseconds, carrying the away time
 * across clock changes and reboots, the standing thresholds of both periods, the standing texts,
 * the JSON round trip and its refusals, and the sealed file on disk. The file tests load vectors
 * from test data as well as files written by save, and check what load answers for wrong keys,
 * failing key sources and damaged bytes.
 */
#include "backend/pairing/PhoneCheckIn.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/pairing/PhoneCheckInFile.hpp"
#include "platform/testing/HexBytes.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/TestData.hpp"

namespace kavri {
namespace {

using namespace std::chrono_literals;
using testing::ScratchFolder;

// The fixed wall time every reading is measured from; the tests rely only on offsets from it.
const UtcMilliseconds noon = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 12h;
// Nanoseconds per second, for continuous clock values.
constexpr std::uint64_t second = 1'000'000'000;

PhoneCheckInReading reading(std::optional<std::string> boot, std::uint64_t continuous,
                            UtcMilliseconds wall) {
    return PhoneCheckInReading(std::move(boot), continuous, wall);
}

TEST(PhoneCheckInTest, ReadingsHoldWholeMilliseconds) {
    // 1,499,999 ns past noon: it and 1 ns more, exactly 1.5 ms, both cut to 1 ms, while 2,000,000
    // ns gives 2 ms, so the wall time is cut, not rounded.
    const auto fine = std::chrono::system_clock::time_point(noon) + 1'499'999ns;
    EXPECT_EQ(PhoneCheckInReading("b", 1, fine).wall(), noon + 1ms);
    EXPECT_EQ(PhoneCheckInReading("b", 1, fine + 1ns).wall(), noon + 1ms);
    EXPECT_EQ(PhoneCheckInReading("b", 1, fine + 500'001ns).wall(), noon + 2ms);
    // A negative away count is clamped to 0, and 1,500 ms reads as 1.5 s.
    EXPECT_EQ(PhoneCheckIn(reading("b", 1, noon), -5).awayMilliseconds(), 0);
    EXPECT_EQ(PhoneCheckIn::contact(reading("b", 1, noon)).awayMilliseconds(), 0);
    EXPECT_DOUBLE_EQ(PhoneCheckIn(reading("b", 1, noon), 1'500).away(), 1.5);
}

TEST(PhoneCheckInTest, CarriesTheAwayTimeForward) {
    const std::optional<std::string> boot = "bootsession:a", reboot = "bootsession:b", none;
    const std::int64_t maximum = std::numeric_limits<std::int64_t>::max();
    // Each row starts from a checkpoint at continuous 1,000 s and wall noon. In "partial
    // milliseconds" 1,999,999 ns of continuous time cuts to 1 ms and the wall difference is
    // negative, so 1 is added; in "reboot with the wall clock set back" both clocks give 0 and 100
    // stays; in "no boot identity on one side" the continuous 10 s is ignored and only the 2 s of
    // wall time is added.
    const struct {
        const char* name;
        std::optional<std::string> fromBoot;
        std::optional<std::string> toBoot;
        std::uint64_t toContinuous;  // the checkpoint's is 1,000 s
        std::chrono::milliseconds wallPassed;
        std::int64_t awayBefore;
        std::int64_t awayAfter;
    } rows[] = {
        {"both clocks agree", boot, boot, 1'010 * second, 10s, 7, 10'007},
        {"wall clock set forward", boot, boot, 1'005 * second, 1h, 0, 3'600'000},
        {"wall clock set back within one boot", boot, boot, 1'005 * second, -1h, 0, 5'000},
        {"suspended: the continuous clock is ahead", boot, boot, 1'300 * second, 10s, 0, 300'000},
        {"reboot: only the wall clock counts", boot, reboot, 2 * second, 60s, 100, 60'100},
        {"reboot with the wall clock set back", boot, reboot, 5'000 * second, -1h, 100, 100},
        {"no boot identity on both is one boot", none, none, 1'007 * second, -1h, 0, 7'000},
        {"no boot identity on one side", none, boot, 1'010 * second, 2s, 0, 2'000},
        {"continuous clock went back", boot, boot, 999 * second, 3s, 0, 3'000},
        {"partial milliseconds are dropped", boot, boot, 1'000 * second + 1'999'999, -1s, 0, 1},
        {"saturates", boot, boot, 1'010 * second, 10s, maximum - 5, maximum},
    };
    for (const auto& row : rows) {
        const PhoneCheckIn checkIn(reading(row.fromBoot, 1'000 * second, noon), row.awayBefore);
        const auto later = reading(row.toBoot, row.toContinuous, noon + row.wallPassed);
        const auto carried = checkIn.at(later);
        EXPECT_EQ(carried.awayMilliseconds(), row.awayAfter) << row.name;
        // Carrying forward replaces the checkpoint with the later reading.
        EXPECT_EQ(carried.checkpoint(), later) << row.name;
    }
}

TEST(PhoneCheckInTest, StandingFollowsTheAwayTime) {
    const auto start = reading("boot", 0, noon);
    // Same boot and continuous value as start, so only the wall offset moves the away time.
    const auto after = [&](std::chrono::milliseconds away) {
        return reading("boot", 0, noon + away);
    };
    const PhoneCheckInState state(true, PhoneCheckIn::contact(start));
    const auto shipped = PhoneCheckInPeriod::shipped();
    const struct {
        std::chrono::milliseconds away;
        PhoneStanding standing;
    } rows[] = {
        {0ms, PhoneStanding::inTouch},
        {431'999'999ms, PhoneStanding::inTouch},
        {432'000s, PhoneStanding::connectSoon},
        {604'799'999ms, PhoneStanding::connectSoon},
        {604'800s, PhoneStanding::waitsForPhone},
    };
    // The rows sit on both sides of the shipped thresholds: 431,999,999 ms is 1 ms short of
    // 432,000 s, and 604,799,999 ms 1 ms short of 604,800 s.
    for (const auto& row : rows) {
        EXPECT_EQ(state.standing(after(row.away), shipped), row.standing) << row.away.count();
    }
    const auto testAudio = PhoneCheckInPeriod::testAudio();
    // testAudio's warningAfter is 1500/7 s, about 214.2857 s, so 214,285 ms falls below it and
    // 214,286 ms above; 300 s reaches its week.
    EXPECT_EQ(state.standing(after(214'285ms), testAudio), PhoneStanding::inTouch);
    EXPECT_EQ(state.standing(after(214'286ms), testAudio), PhoneStanding::connectSoon);
    EXPECT_EQ(state.standing(after(300s), testAudio), PhoneStanding::waitsForPhone);

    // With either period, paired without a check-in waits for the phone, and unpaired needs one
    // even right after a contact.
    for (const auto& period : {shipped, testAudio}) {
        EXPECT_EQ(PhoneCheckInState(true, std::nullopt).standing(start, period),
                  PhoneStanding::waitsForPhone);
        EXPECT_EQ(PhoneCheckInState(false, PhoneCheckIn::contact(start)).standing(start, period),
                  PhoneStanding::needsPhone);
    }
    // The standing reads without carrying the state forward; at() carries it.
    EXPECT_EQ(state.at(after(5s)).checkIn()->awayMilliseconds(), 5'000);
    EXPECT_EQ(state.checkIn()->awayMilliseconds(), 0);
    // Without a check-in, at() leaves the state as it was.
    EXPECT_EQ(PhoneCheckInState(false, std::nullopt).at(after(5s)),
              PhoneCheckInState(false, std::nullopt));
}

TEST(PhoneCheckInTest, ShippedPeriodsAndStandingTexts) {
    // The shipped values are a week, five days and five minutes, in seconds.
    EXPECT_EQ(PhoneCheckInPeriod::shipped(), (PhoneCheckInPeriod{604'800, 432'000, 300}));
    // 214.28571428571428 is the double nearest 1500/7, so the test period compares equal.
    EXPECT_EQ(PhoneCheckInPeriod::testAudio(), (PhoneCheckInPeriod{300, 214.28571428571428, 10}));
    const struct {
        PhoneStanding standing;
        const char* text;
        bool runsOwnRecordings;
    } rows[] = {
        {PhoneStanding::needsPhone, "needs_phone", false},
        {PhoneStanding::inTouch, "in_touch", true},
        {PhoneStanding::connectSoon, "connect_soon", true},
        {PhoneStanding::waitsForPhone, "waits_for_phone", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(PhoneStandings::rawValue(row.standing), row.text);
        EXPECT_EQ(PhoneStandings::fromRawValue(row.text), row.standing);
        EXPECT_EQ(PhoneStandings::runsOwnRecordings(row.standing), row.runsOwnRecordings);
    }
    // Matching is exact: a different case or a trailing space gives no standing.
    EXPECT_EQ(PhoneStandings::fromRawValue("In_touch"), std::nullopt);
    EXPECT_EQ(PhoneStandings::fromRawValue("in_touch "), std::nullopt);
}

// A valid state in the exact compact, key-sorted form json() writes, so reading and writing it
// again must give the same bytes; the refusal rows edit it one piece at a time.
const std::string pairedJSON =
    R"({"checkIn":{"awayMilliseconds":86400000,"bootIdentity":"bootsession:0b7c8f52-3e1a-4c1e-9d0a-6f3b2a1c9e77","continuousNanoseconds":123456789012345,"wallUtc":"2026-12-14T18:00:00.123Z"},"paired":true,"version":"kavri.phone-check-in.v1"})";

TEST(PhoneCheckInStateJSONTest, WritesAndReadsBackEqualStates) {
    // Edge states: no check-in with either paired flag, no boot identity with a zero continuous
    // clock, and the largest continuous and away counts with a far-off wall time.
    const PhoneCheckInState states[] = {
        PhoneCheckInState(false, std::nullopt),
        PhoneCheckInState(true, std::nullopt),
        PhoneCheckInState(true, PhoneCheckIn(reading(std::nullopt, 0, noon + 1ms), 0)),
        PhoneCheckInState(
            true, PhoneCheckIn(reading("bootsession:x", UINT64_MAX,
                                       std::chrono::sys_days{std::chrono::year{9999} / 12 / 31}),
                               std::numeric_limits<std::int64_t>::max())),
    };
    for (const auto& state : states) {
        EXPECT_EQ(PhoneCheckInState::fromJSON(state.json()), state) << state.json();
    }
    // An unpaired state without a check-in writes a null check-in.
    EXPECT_EQ(PhoneCheckInState(false, std::nullopt).json(),
              R"({"checkIn":null,"paired":false,"version":"kavri.phone-check-in.v1"})");
    const auto state = PhoneCheckInState::fromJSON(pairedJSON);
    EXPECT_EQ(state.json(), pairedJSON);
    // The wall time reads back to the exact millisecond its text names.
    EXPECT_EQ(state.checkIn()->checkpoint().wall(),
              *PrivateBetaOperationUTC::date("2026-12-14T18:00:00.123Z"));
}

TEST(PhoneCheckInStateJSONTest, RefusesAnythingElse) {
    // Replaces the first occurrence of from and fails the test when there is none, so each row
    // differs from the valid text by one edit.
    const auto with = [](const std::string& from, const std::string& to) {
        std::string text = pairedJSON;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    const struct {
        const char* name;
        std::string text;
    } rows[] = {
        {"extra key", with(R"("paired":true)", R"("paired":true,"extra":1)")},
        {"missing key", with(R"("paired":true,)", "")},
        {"extra check-in key",
         with(R"("awayMilliseconds":86400000,)", R"("awayMilliseconds":86400000,"x":null,)")},
        {"missing check-in key", with(R"("awayMilliseconds":86400000,)", "")},
        {"other version", with("check-in.v1", "check-in.v2")},
        {"empty boot identity",
         with(R"("bootsession:0b7c8f52-3e1a-4c1e-9d0a-6f3b2a1c9e77")", R"("")")},
        {"numeric boot identity",
         with(R"("bootsession:0b7c8f52-3e1a-4c1e-9d0a-6f3b2a1c9e77")", "5")},
        {"negative away", with("86400000", "-1")},
        {"fractional away", with("86400000", "1.5")},
        {"boolean away", with("86400000", "true")},
        {"negative continuous", with("123456789012345", "-1")},
        {"fractional continuous", with("123456789012345", "0.5")},
        {"text continuous", with("123456789012345", R"("1")")},
        {"wall without milliseconds", with("18:00:00.123Z", "18:00:00Z")},
        {"numeric paired", with(R"("paired":true)", R"("paired":1)")},
        {"check-in not an object",
         R"({"checkIn":[],"paired":true,"version":"kavri.phone-check-in.v1"})"},
        {"top-level array", "[" + pairedJSON + "]"},
    };
    for (const auto& row : rows) {
        // Every row is well-formed JSON that breaks a content rule, so each throws
        // PrivateBetaOperationError.
        EXPECT_THROW(PhoneCheckInState::fromJSON(row.text), PrivateBetaOperationError) << row.name;
    }
    // A repeated key and a truncated document fail in decoding and throw the wire error instead.
    EXPECT_THROW(
        PhoneCheckInState::fromJSON(with(R"("paired":true)", R"("paired":true,"paired":true)")),
        PrivateBetaOperationWireError);
    EXPECT_THROW(PhoneCheckInState::fromJSON("{"), PrivateBetaOperationWireError);

    // 4,096 bytes are read (white space fills up); 4,097 are refused before parsing.
    std::string padded = pairedJSON;
    // Spaces after the opening brace bring the text to exactly 4,096 bytes, still valid JSON.
    padded.insert(1, 4096 - pairedJSON.size(), ' ');
    EXPECT_EQ(PhoneCheckInState::fromJSON(padded).json(), pairedJSON);
    // One more space makes 4,097 bytes, refused by the size check with PrivateBetaOperationError
    // rather than a wire error.
    EXPECT_THROW(PhoneCheckInState::fromJSON(" " + padded), PrivateBetaOperationError);
}

// A check-in file sealed by an independent script.
class PhoneCheckInFileTest : public ::testing::Test {
  protected:
    // Overwrites the file with the bytes of the named hex entry of the test vectors.
    void place(const std::string& hexKey) {
        const auto bytes = testing::hexBytes(vectors[hexKey]);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    // A key made from the named hex entry of the test vectors.
    SecretBytes key(const std::string& name) {
        return SecretBytes(testing::hexBytes(vectors[name]));
    }

    const Json vectors = testing::testDataJson("pairing/check-in-sealed.json");
    ScratchFolder scratch;
    // Each test gets its own scratch folder, so files do not carry over between tests.
    const std::filesystem::path file = scratch / "phone-check-in.sealed";
};

// The vector's key opens the vector's file, and every field matches the vector's state.
TEST_F(PhoneCheckInFileTest, OpensAFileSealedElsewhere) {
    place("file");
    const auto state = PhoneCheckInFile(file, key("key")).load();
    ASSERT_TRUE(state.has_value());
    const auto& expected = vectors["state"];
    EXPECT_TRUE(state->paired());
    EXPECT_EQ(state->checkIn()->awayMilliseconds(),
              expected["awayMilliseconds"].get<std::int64_t>());
    EXPECT_EQ(state->checkIn()->checkpoint().bootIdentity(),
              expected["bootIdentity"].get<std::string>());
    EXPECT_EQ(state->checkIn()->checkpoint().continuousNanoseconds(),
              expected["continuousNanoseconds"].get<std::uint64_t>());
    EXPECT_EQ(PrivateBetaOperationUTC::string(state->checkIn()->checkpoint().wall()),
              expected["wallUtc"].get<std::string>());

    // The wrong key, or a file sealed with other associated data, loads as none rather than
    // throwing.
    EXPECT_EQ(PhoneCheckInFile(file, key("otherKey")).load(), std::nullopt);
    place("fileWithOtherAssociatedData");
    EXPECT_EQ(PhoneCheckInFile(file, key("key")).load(), std::nullopt);
}

TEST_F(PhoneCheckInFileTest, AFailingKeyThrowsInsteadOfAnsweringAbsent) {
    place("file");
    // A key source that always throws, as when the secret store is unavailable.
    PhoneCheckInFile failing(file, PhoneCheckInFile::KeySource([]() -> SecretBytes {
                                 throw std::runtime_error("secret store unavailable");
                             }));
    EXPECT_THROW(failing.load(), std::runtime_error);
    EXPECT_THROW(failing.save(PhoneCheckInState(true, std::nullopt)), std::runtime_error);
    // A 16-byte key throws instead of loading as none.
    EXPECT_THROW(PhoneCheckInFile(file, SecretBytes(std::vector<std::uint8_t>(16, 1))).load(),
                 std::exception);
    std::filesystem::remove(file);
    EXPECT_EQ(failing.load(), std::nullopt);  // nothing to open: no key needed
}

TEST_F(PhoneCheckInFileTest, DamagedFilesLoadAsAbsent) {
    PhoneCheckInFile checkIns(file, key("key"));
    const auto sealed = testing::hexBytes(vectors["file"]);
    const std::string whole(sealed.begin(), sealed.end());
    // The cases: empty; 27 bytes, shorter than a 12-byte nonce plus a 16-byte tag and refused
    // before opening; 28 bytes, nonce and tag with no ciphertext; one byte short; one bit flipped
    // at offset 20, past the nonce; and 5,000 extra bytes, beyond the size limit.
    for (const std::string& text :
         {std::string(), whole.substr(0, 27), whole.substr(0, 28),
          whole.substr(0, whole.size() - 1),
          std::string(whole).replace(20, 1, 1, static_cast<char>(whole[20] ^ 1)),
          whole + std::string(5000, 'x')}) {
        std::ofstream(file, std::ios::binary) << text;
        EXPECT_EQ(checkIns.load(), std::nullopt) << text.size();
    }
    std::filesystem::remove(file);
    // A directory at the file's path cannot be read as a file and also loads as none.
    std::filesystem::create_directory(file);
    EXPECT_EQ(checkIns.load(), std::nullopt);
}

TEST_F(PhoneCheckInFileTest, SavesOwnerOnlyAndRemoves) {
    // The parent folders do not exist yet, so save must create them.
    const auto nested = scratch / "state" / "deeper" / "check-in";
    PhoneCheckInFile checkIns(nested, key("key"));
    const PhoneCheckInState state(true, PhoneCheckIn(reading("bootsession:x", 5, noon), 42));
    checkIns.save(state);
    EXPECT_EQ(checkIns.load(), state);
    struct stat info {};
    ASSERT_EQ(::stat(nested.c_str(), &info), 0);
    // Only the owner may read and write, and the size is the 12-byte nonce, the JSON and the
    // 16-byte tag.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<std::size_t>(info.st_size), 12 + state.json().size() + 16);
    // A fresh nonce each time: two saves of one state differ.
    std::ifstream first(nested, std::ios::binary);
    const std::string before(std::istreambuf_iterator<char>(first), {});
    checkIns.save(state);
    std::ifstream second(nested, std::ios::binary);
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(second), {}), before);

    // Removing twice succeeds, since a missing file is no failure, and load then answers none.
    checkIns.remove();
    EXPECT_FALSE(std::filesystem::exists(nested));
    checkIns.remove();
    EXPECT_EQ(checkIns.load(), std::nullopt);
}

}  // namespace
}  // namespace kavri
