#pragma once
// Test fixtures of testdata/: for test executables only, which are given KAVRI_TESTDATA.

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/json/Json.hpp"

namespace kavri::testing {

// The JSON document at a path relative to testdata/; throws when it cannot be read or parsed.
inline Json testDataJson(const std::string& relativePath) {
    std::ifstream file(std::string(KAVRI_TESTDATA) + "/" + relativePath);
    if (!file) throw std::runtime_error("cannot read test data " + relativePath);
    std::stringstream text;
    text << file.rdbuf();
    return Json::parse(text.str());
}

}  // namespace kavri::testing
