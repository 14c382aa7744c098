/*
 * Tests small shared helpers: lower-case hex checks of a given length, JSON boolean detection, the
 * bounds and output of SecureRandomEntropy, and Locked under four concurrent threads and a
 * throwing body.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/host/CompanionBackendError.hpp"
#include "backend/host/CompanionValidation.hpp"
#include "backend/host/Locked.hpp"
#include "backend/host/SecureRandomEntropy.hpp"

namespace kavri {
namespace {

TEST(CompanionValidationTest, LowerHex) {
    EXPECT_TRUE(CompanionValidation::isLowerHex("0123456789abcdef0123456789abcdef", 32));
    EXPECT_FALSE(CompanionValidation::isLowerHex("0123456789ABCDEF0123456789abcdef", 32));
    EXPECT_FALSE(CompanionValidation::isLowerHex("0123456789abcdef0123456789abcde", 32));
    EXPECT_FALSE(CompanionValidation::isLowerHex("0123456789abcdef0123456789abcdeg", 32));
    EXPECT_FALSE(CompanionValidation::isLowerHex("0123456789abcdef0123456789abcde ", 32));
    // An empty string of length 0 counts as lower hex.
    EXPECT_TRUE(CompanionValidation::isLowerHex("", 0));
}

TEST(CompanionValidationTest, JSONBooleansAreNeverNumbers) {
    const Json values = Json::parse(R"([true, false, 0, 1, "true", null])");
    EXPECT_TRUE(isJSONBoolean(&values[0]));
    EXPECT_TRUE(isJSONBoolean(&values[1]));
    // 0, 1, the string "true" and null are all refused, so a number never passes as a boolean.
    for (std::size_t i = 2; i < values.size(); ++i)
        EXPECT_FALSE(isJSONBoolean(&values[i])) << values[i];
    EXPECT_FALSE(isJSONBoolean(nullptr));
}

TEST(SecureRandomEntropyTest, GivesOneToFourKilobytes) {
    SecureRandomEntropy entropy;
    // 0 and 4097 sit just outside the accepted range of 1 to 4,096.
    for (const std::size_t count : {std::size_t{0}, std::size_t{4097}}) {
        try {
            entropy.randomBytes(count);
            FAIL() << count;
        } catch (const CompanionBackendError& error) {
            EXPECT_EQ(error.kind(), CompanionBackendError::Case::invalidCredential);
        }
    }
    EXPECT_EQ(entropy.randomBytes(1).size(), 1u);
    const auto first = entropy.randomBytes(4096);
    EXPECT_EQ(first.size(), 4096u);
    // Two equal 4,096-byte draws are practically impossible, so a difference shows the bytes are
    // not fixed.
    EXPECT_NE(first, entropy.randomBytes(4096));
}

TEST(LockedTest, UpdatesAreAtomic) {
    Locked<int> counter(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) counter.update([](int& value) { ++value; });
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter.value(), 40000);
    // update returns what the body returns: 40,000 times 2.
    EXPECT_EQ(counter.update([](int& value) { return value * 2; }), 80000);
    counter.set(3);
    EXPECT_EQ(counter.value(), 3);
    EXPECT_THROW(counter.update([](int& value) {
        value = 7;
        throw std::runtime_error("body failed");
    }),
                 std::runtime_error);
    // The body set 7 before it threw and that write stays, so adding 1 gives 8.
    counter.update([](int& value) { value += 1; });  // the lock was given back
    EXPECT_EQ(counter.value(), 8);
}

}  // namespace
}  // namespace kavri
