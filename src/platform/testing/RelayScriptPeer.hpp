#pragma once
// For real-process tests of the service programs: a peer program run in the test client's relay
// mode ("kavri-test-client relay <service>", copied under the peer's program name), which takes
// one JSON script line per call or listen and prints one JSON line per answer and event.
// Test-only; one test thread uses an object.

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/json/Json.hpp"
#include "platform/testing/ChildProgram.hpp"

namespace kavri::testing {

class RelayScriptPeer {
  public:
    // program: the test client under the peer's name; service: the program it connects to.
    RelayScriptPeer(const std::filesystem::path& program, const std::string& service,
                    const std::vector<std::string>& environment,
                    ChildProgram::Duration patience = std::chrono::seconds(60));

    // "connected" or "unreachable".
    std::string greeting();
    // Sends a call (arguments in the relay value encoding) tagged tag.
    void call(const std::string& tag, const std::string& channel, const std::string& method,
              const Json& arguments = nullptr);
    void listen(const std::string& channel);
    // The next printed line; null when none came within the patience.
    Json line();
    // The answer line of the call tagged tag; event lines before it are kept in events.
    Json answer(const std::string& tag);
    // What the peer wrote to standard error so far.
    std::string errors();

    std::vector<Json> events;

  private:
    ChildProgram child_;
    ChildProgram::Duration patience_;
};

}  // namespace kavri::testing
