#include "platform/testing/TestData.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace kavri::testing {

Json testDataJson(const std::string& relativePath) {
    std::ifstream file(std::string(KAVRI_TESTDATA) + "/" + relativePath);
    if (!file) throw std::runtime_error("cannot read test data " + relativePath);
    std::stringstream text;
    text << file.rdbuf();
    return Json::parse(text.str());
}

}  // namespace kavri::testing
