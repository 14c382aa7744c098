/*
 * Tests SecretBytes and constantTimeEquals: equality by content and length, moves that leave the
 * source empty, copies that do not share storage, and resize that never exposes old contents.
 */
#include "platform/crypto/SecretBytes.hpp"

#include <gtest/gtest.h>

namespace kavri {
namespace {

TEST(SecretBytesTest, ComparesByContentAndLength) {
    const std::vector<std::uint8_t> a = {1, 2, 3}, b = {1, 2, 4};
    EXPECT_TRUE(constantTimeEquals(a, a));
    EXPECT_FALSE(constantTimeEquals(a, b));
    // Equal prefixes with different lengths must still compare unequal.
    EXPECT_FALSE(constantTimeEquals(a, std::span(a).first(2)));
    EXPECT_TRUE(constantTimeEquals({}, {}));
    EXPECT_EQ(SecretBytes(a), SecretBytes(a));
    EXPECT_FALSE(SecretBytes(a) == SecretBytes(b));
}

TEST(SecretBytesTest, MovingLeavesTheSourceEmptyAndCopiesAreIndependent) {
    SecretBytes original(std::vector<std::uint8_t>{9, 8, 7});
    SecretBytes copy = original;
    // Changing the copy must not reach the original, so the copy has its own storage.
    copy.data()[0] = 0;
    EXPECT_EQ(original.data()[0], 9);
    SecretBytes moved = std::move(original);
    EXPECT_TRUE(
        original.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the contract
    EXPECT_EQ(moved.size(), 3u);
    // Copy-assigning into a non-empty object replaces its contents, wiping what was there through
    // the move path.
    moved = copy;
    EXPECT_EQ(moved, copy);
}

TEST(SecretBytesTest, ResizeWipesWhatWasThere) {
    SecretBytes bytes(std::vector<std::uint8_t>{1, 2, 3, 4});
    // Shrinking from 4 to 2 bytes keeps the storage but wipes it, so the old 1 and 2 must not
    // remain.
    bytes.resize(2);
    EXPECT_EQ(bytes.exposedCopy(), (std::vector<std::uint8_t>{0, 0}));
    // Growing from 2 to 6 bytes exceeds the original four bytes of content, yet every byte must
    // read zero.
    bytes.resize(6);
    EXPECT_EQ(bytes.exposedCopy(), std::vector<std::uint8_t>(6, 0));
    bytes.resize(0);
    EXPECT_TRUE(bytes.empty());
}

}  // namespace
}  // namespace kavri
