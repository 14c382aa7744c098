#pragma once
// Test fixtures of testdata/, for test executables only. Includes the whole JSON library, since
// every user reads the fixture's values.

#include <nlohmann/json.hpp>
#include <string>

#include "platform/json/Json.hpp"

namespace kavri::testing {

// The bytes of the file at a path relative to testdata/; throws when it cannot be read.
std::string testDataBytes(const std::string& relativePath);

// The JSON document at a path relative to testdata/; throws when it cannot be read or parsed.
Json testDataJson(const std::string& relativePath);

}  // namespace kavri::testing
