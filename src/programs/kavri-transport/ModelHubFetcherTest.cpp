// The model hub's fetcher against the loopback stand-in of the hub: the redirects it follows and
// the reason it gives for one it refuses.

#include "programs/kavri-transport/ModelHubFetcher.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "programs/kavri-transport/testing/ModelHubStandIn.hpp"

namespace kavri::modelhubfetchertest {
namespace {

using testing::ModelHubStandIn;
using Outcome = ModelFileFetching::Outcome;

// A test build fetches over plain HTTP on the loopback interface: a redirect elsewhere is refused
// before it is followed, saying whether the scheme or the address was wrong.
TEST(ModelHubFetcherTest, ARefusedRedirectSaysWhy) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const auto source = ModelCatalog::Source::huggingFace("test/redirects", std::string(40, 'b'));
    const std::string moved = "the moved file";
    ModelHubStandIn hub;
    hub.serve("/storage/moved.bin", moved);
    struct Case {
        std::string location;
        Outcome outcome;
        std::string failure;
    };
    const std::string otherScheme = "the model hub led to an address of another scheme (";
    const std::vector<Case> cases = {
        {hub.base() + "/storage/moved.bin", Outcome::complete, ""},
        {"/storage/moved.bin", Outcome::complete, ""},
        {"https://127.0.0.1:1/storage/moved.bin", Outcome::refused,
         otherScheme + "https), and only http is followed"},
        {"file:///etc/passwd", Outcome::refused, otherScheme + "file), and only http is followed"},
        {"ftp://127.0.0.1/moved.bin", Outcome::refused,
         otherScheme + "ftp), and only http is followed"},
        {"http://192.0.2.1:8080/elsewhere", Outcome::refused,
         "the model hub led to an address off this computer"},
    };
    ModelHubFetcher fetcher({hub.base(), true});
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& each = cases[index];
        SCOPED_TRACE(each.location);
        const auto remote = "file-" + std::to_string(index) + ".bin";
        hub.answerWith(ModelHubStandIn::pathOf(source, remote), 302, each.location);
        std::string received;
        const std::atomic<bool> cancelled = false;
        const auto answer = fetcher.fetch(
            source, remote, 0, std::ssize(moved),
            [&](std::string_view bytes) {
                received += bytes;
                return true;
            },
            cancelled);
        EXPECT_EQ(answer.outcome, each.outcome);
        EXPECT_EQ(answer.failure, each.failure);
        EXPECT_EQ(received, each.outcome == Outcome::complete ? moved : "");
    }
}

}  // namespace
}  // namespace kavri::modelhubfetchertest
