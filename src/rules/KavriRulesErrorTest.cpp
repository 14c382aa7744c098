/*
 * Checks that a rules error's description, code and type name follow from its case and sentence,
 * and that equality needs both the case and the sentence to match.
 */
#include "rules/KavriRulesError.hpp"

#include <gtest/gtest.h>

namespace kavri {
namespace {

TEST(KavriRulesErrorTest, DescribesItselfWithAndWithoutSentence) {
    const auto refused = KavriRulesError::refused("the output formats are not JSON");
    EXPECT_EQ(refused.description(), "The rules refused a value: the output formats are not JSON.");
    // Each code is the case's position in Case: refused gives 0 and invalidValue gives 1. Two
    // errors with different sentences are unequal even when their case is the same.
    EXPECT_EQ(refused.code(), 0);
    EXPECT_EQ(refused.typeName(), "KavriRulesError");
    const auto invalid = KavriRulesError::invalidValue();
    EXPECT_EQ(invalid.description(), "The rules refused a value.");
    EXPECT_EQ(invalid.code(), 1);
    EXPECT_EQ(refused, KavriRulesError::refused("the output formats are not JSON"));
    EXPECT_FALSE(refused == KavriRulesError::refused("another sentence"));
    EXPECT_FALSE(refused == invalid);
}

}  // namespace
}  // namespace kavri
