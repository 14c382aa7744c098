#pragma once
// What the cloud program reads at start-up: where the OpenRouter service is. A release build
// always sends to CloudHttpSender::serviceBase; a test build (KAVRI_TEST_SEAMS) takes the
// loopback "http://" address in KAVRI_TEST_CLOUD_BASE instead, when set. Reads the environment;
// any thread.

#include <string>
#include <string_view>

namespace kavri {

struct CloudServiceBase {
    std::string address;
    bool plainHttp = false;

    // The base this build uses.
    static CloudServiceBase current();
    // Whether text is a plain-HTTP address on this computer's loopback interface.
    static bool isLoopbackHttp(std::string_view text);
};

}  // namespace kavri
