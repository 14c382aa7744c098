/*
 * Tests that wire errors compare by case alone and carry their position and name. It also checks
 * that the failure-code mapping names no code for a wire error.
 */
#include "backend/models/PrivateBetaOperationWireError.hpp"

#include <gtest/gtest.h>

#include "backend/host/PrivateBetaOperationFailureCode.hpp"

namespace kavri {
namespace {

TEST(PrivateBetaOperationWireErrorTest, ComparesByCase) {
    EXPECT_EQ(PrivateBetaOperationWireError::invalidFrame(),
              PrivateBetaOperationWireError::invalidFrame());
    EXPECT_NE(PrivateBetaOperationWireError::invalidFrame(),
              PrivateBetaOperationWireError::invalidMessage());
    // expired is the third case, so its code is 2.
    EXPECT_EQ(PrivateBetaOperationWireError::expired().code(), 2);
    EXPECT_EQ(PrivateBetaOperationWireError::invalidMessage().description(), "invalidMessage");
}

TEST(PrivateBetaOperationWireErrorTest, NamesNoFailureCode) {
    // A wire error maps to no failure code, so of gives nullopt.
    EXPECT_EQ(PrivateBetaOperationFailureCodes::of(PrivateBetaOperationWireError::invalidMessage()),
              std::nullopt);
}

}  // namespace
}  // namespace kavri
