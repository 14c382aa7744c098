/*
 * Tests the writer's exact byte layout: one hand-traced example, shared vectors with their SHA-256
 * digests, edge shapes of each field kind, profile and boundary effects, independent copies, and
 * refusal of a field too long for its 4-byte length.
 */
#include "backend/protocol/PrivateBetaCanonicalWriter.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/testing/HexBytes.hpp"
#include "platform/testing/TestData.hpp"

namespace kavri {
namespace {

using testing::hexBytes;
using testing::hexText;

// The profile text is 45 bytes (0x2D), so the total is 4+45 for the profile, 4+6 for "mobile" and
// 8 for the integer, which is 67.
TEST(PrivateBetaCanonicalWriterTest, WorkedExampleByteForByte) {
    PrivateBetaCanonicalWriter writer;
    writer.addString("mobile");
    writer.addUInt64(1);

    std::vector<std::uint8_t> expected = {0x00, 0x00, 0x00, 0x2D};
    const std::string profile = "kavri.private-beta-operation-length-prefix-v1";
    expected.insert(expected.end(), profile.begin(), profile.end());
    expected.insert(expected.end(), {0x00, 0x00, 0x00, 0x06, 'm', 'o', 'b', 'i', 'l', 'e'});
    expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 0, 1});
    ASSERT_EQ(writer.data().size(), 67u);
    EXPECT_EQ(writer.data(), expected);
}

TEST(PrivateBetaCanonicalWriterTest, MatchesIndependentlyComputedVectors) {
    // The ASSERT_FALSE below keeps the loop from passing vacuously when the "writer" array is
    // empty.
    const auto all = testing::testDataJson("protocol/canonical-writer-vectors.json").at("writer");
    ASSERT_FALSE(all.empty());
    for (const auto& vector : all) {
        // A vector without a "profile" member uses the default canonical profile.
        PrivateBetaCanonicalWriter writer =
            vector.contains("profile")
                ? PrivateBetaCanonicalWriter(vector["profile"].get<std::string>())
                : PrivateBetaCanonicalWriter();
        for (const auto& field : vector.at("fields")) {
            const auto kind = field.at("kind").get<std::string>();
            const auto value = field.at("value").get<std::string>();
            if (kind == "string") writer.addString(value);
            if (kind == "bytes") writer.addBytes(hexBytes(value));
            // uint64 values are decimal text, so values up to the 64-bit maximum survive JSON
            // without loss.
            if (kind == "uint64") writer.addUInt64(std::stoull(value));
        }
        const auto& data = writer.data();
        EXPECT_EQ(hexText(data), vector.at("hex").get<std::string>()) << vector.at("name");
        // The digest is checked as well as the hex, so the vectors also pin what a signer would
        // actually hash.
        EXPECT_EQ(lowerHex(Sha256::digest(
                      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))),
                  vector.at("sha256").get<std::string>())
            << vector.at("name");
    }
}

TEST(PrivateBetaCanonicalWriterTest, FieldShapes) {
    const auto afterProfile = [](const PrivateBetaCanonicalWriter& writer) {
        // The length of a fresh writer is the opening profile field (49 bytes); dropping it leaves
        // only the fields each case added.
        const auto opened = PrivateBetaCanonicalWriter().data().size();
        return std::vector<std::uint8_t>(
            writer.data().begin() + static_cast<std::ptrdiff_t>(opened), writer.data().end());
    };
    PrivateBetaCanonicalWriter empty;
    empty.addString("");
    empty.addBytes({});
    // An empty text and empty bytes still each write a 4-byte zero length, giving eight zero
    // bytes.
    EXPECT_EQ(afterProfile(empty), std::vector<std::uint8_t>(8, 0));

    PrivateBetaCanonicalWriter accented;
    accented.addString("\xC3\xA9");
    // The length counts bytes, not characters: a two-byte UTF-8 text gets length 2.
    EXPECT_EQ(afterProfile(accented), (std::vector<std::uint8_t>{0, 0, 0, 2, 0xC3, 0xA9}));

    PrivateBetaCanonicalWriter zero;
    zero.addUInt64(0);
    EXPECT_EQ(afterProfile(zero), std::vector<std::uint8_t>(8, 0));

    PrivateBetaCanonicalWriter largest;
    largest.addUInt64(std::numeric_limits<std::uint64_t>::max());
    // The maximum value gives eight 0xFF bytes, which shows there is no sign handling or
    // truncation.
    EXPECT_EQ(afterProfile(largest), std::vector<std::uint8_t>(8, 0xFF));
}

TEST(PrivateBetaCanonicalWriterTest, ProfilesAndFieldBoundariesShowInTheBytes) {
    EXPECT_EQ(PrivateBetaCanonicalWriter().data(),
              PrivateBetaCanonicalWriter("kavri.private-beta-operation-length-prefix-v1").data());
    // Because the profile is the first field, a different profile changes the bytes before any
    // field is added.
    EXPECT_NE(PrivateBetaCanonicalWriter().data(), PrivateBetaCanonicalWriter("other").data());

    PrivateBetaCanonicalWriter twoThenOne;
    twoThenOne.addString("ab");
    twoThenOne.addString("c");
    PrivateBetaCanonicalWriter oneThenTwo;
    oneThenTwo.addString("a");
    oneThenTwo.addString("bc");
    // "ab","c" gives 00000002 a b 00000001 c, and "a","bc" gives 00000001 a 00000002 b c. The same
    // characters are split at different lengths, so the outputs differ.
    EXPECT_NE(twoThenOne.data(), oneThenTwo.data());
}

TEST(PrivateBetaCanonicalWriterTest, CopiesGrowIndependently) {
    PrivateBetaCanonicalWriter original;
    original.addString("shared");
    PrivateBetaCanonicalWriter copy = original;
    copy.addUInt64(7);
    original.addString("own");
    // "shared" adds a 4-byte length plus 6 bytes, which is 10, and the copy's integer adds 8. The
    // original's "own" adds 4+3=7 instead, which shows the copies do not share storage.
    EXPECT_EQ(copy.data().size(), PrivateBetaCanonicalWriter().data().size() + 10 + 8);
    EXPECT_EQ(original.data().size(), PrivateBetaCanonicalWriter().data().size() + 10 + 7);
}

// A field of 2^32 bytes cannot carry its length in four bytes: it is refused and nothing is
// written. The bytes are an untouched reserved mapping, so the test commits no memory.
TEST(PrivateBetaCanonicalWriterTest, RefusesAFieldTooLongForItsLength) {
    // This is one more than the largest uint32, the smallest size the length prefix cannot hold.
    constexpr std::size_t tooLong = std::size_t{1} << 32;
    void* mapping =
        mmap(nullptr, tooLong, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    const auto* bytes = static_cast<const std::uint8_t*>(mapping);

    PrivateBetaCanonicalWriter writer;
    // A snapshot is taken so the test can show that the refusals appended nothing.
    const auto before = writer.data();
    EXPECT_THROW(writer.addBytes(std::span<const std::uint8_t>(bytes, tooLong)),
                 PrivateBetaOperationError);
    EXPECT_THROW(writer.addString(std::string_view(static_cast<const char*>(mapping), tooLong)),
                 PrivateBetaOperationError);
    // The constructor goes through the same length check for its profile, so an oversized profile
    // also throws.
    EXPECT_THROW(
        PrivateBetaCanonicalWriter(std::string_view(static_cast<const char*>(mapping), tooLong)),
        PrivateBetaOperationError);
    EXPECT_EQ(writer.data(), before);
    // The reservation is released only after every check, so all the spans stay valid while they
    // are used.
    munmap(mapping, tooLong);
}

}  // namespace
}  // namespace kavri
