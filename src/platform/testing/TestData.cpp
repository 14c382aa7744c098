/*
 * Reads fixture files below the KAVRI_TESTDATA folder, either as raw bytes or parsed as JSON.
 */
#include "platform/testing/TestData.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace kavri::testing {

std::string testDataBytes(const std::string& relativePath) {
    // Binary mode keeps the bytes exactly as stored.
    std::ifstream file(std::string(KAVRI_TESTDATA) + "/" + relativePath, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read test data " + relativePath);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

Json testDataJson(const std::string& relativePath) {
    // Parse errors reach the caller as the JSON library's exceptions.
    return Json::parse(testDataBytes(relativePath));
}

}  // namespace kavri::testing
