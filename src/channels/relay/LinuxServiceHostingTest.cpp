/*
 * Exercises LinuxServiceHosting within one process. The fixture links two program names to this
 * test's own executable, so the process serves and connects as a listed or unlisted peer. serve
 * installs a handler that records each accepted peer name under a mutex and answers every call
 * with that name. ask turns the asynchronous call into a blocking one with a promise. The tests
 * cover file modes, once-only stop, refusals in both directions, a second listener, bad runtime
 * folders and bad names, and read the refusals through CapturedLog.
 */
#include "channels/relay/LinuxServiceHosting.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <future>
#include <mutex>

#include "channels/relay/DesktopRelayHost.hpp"
#include "logging/testing/CapturedLog.hpp"
#include "platform/errors/SystemError.hpp"
#include "platform/system/StreamDescriptors.hpp"
#include "platform/system/UnixSockets.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri {
namespace {

using testing::ScratchFolder;

// In one process: the program folder names this test program "kavri-cloud" and
// "kavri-transport" (links to its file), so it can serve and reach itself as a listed peer.
class LinuxServiceHostingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Links to the real executable share its device and inode, so verification accepts this
        // process under either name.
        const auto self = std::filesystem::read_symlink("/proc/self/exe");
        for (const char* name : {"kavri-cloud", "kavri-transport"}) {
            std::filesystem::create_symlink(self, programs / name);
        }
        // The error_code overload does not throw when the folder exists; the 0700 mode is needed
        // because requireRuntime refuses others, as the 0750 case shows.
        std::filesystem::create_directory(runtime.path() / "kavri", ec);
        ::chmod((runtime.path() / "kavri").c_str(), 0700);
    }

    // Serves kavri-cloud to peers; every accepted connection answers calls with its peer name.
    LinuxServiceHosting::Stop serve(LinuxServiceHosting& hosting, std::vector<std::string> peers) {
        return hosting.listen(
            "kavri-cloud", peers,
            [this](std::shared_ptr<DesktopRelayByteStream> stream, std::string peer) {
                {
                    // The handler runs on the accept thread while the tests read accepted on their
                    // own thread.
                    std::lock_guard guard(lock);
                    accepted.push_back(peer);
                }
                auto host = DesktopRelayHost::make(std::move(stream));
                // Every call is answered with the verified peer name, whatever its area, method or
                // arguments, so the reply shows the client how the server named it.
                host->start([peer](const std::string&, const std::string&, std::optional<Json>,
                                   DesktopRelayHost::Reply reply) {
                    reply(DesktopChannelAnswer::result(Json(peer)));
                });
            });
    }

    static std::optional<Json> ask(const std::shared_ptr<DesktopRelayClient>& client) {
        // The promise lives on this stack; get blocks until the reply callback sets it, which
        // keeps the captured reference valid.
        std::promise<std::optional<Json>> answer;
        client->call("test", "whoAmI", std::nullopt,
                     [&](DesktopChannelAnswer reply) { answer.set_value(reply.value()); });
        return answer.get_future().get();
    }

    testing::CapturedLog log;
    ScratchFolder programs;
    ScratchFolder runtime;
    std::error_code ec;
    std::filesystem::path folder = runtime.path() / "kavri";
    std::mutex lock;
    std::vector<std::string> accepted;
};

TEST_F(LinuxServiceHostingTest, ListedPeerIsServedUnderItsVerifiedName) {
    LinuxServiceHosting hosting(folder, programs.path());
    // The client is matched as kavri-transport, the only listed peer, and connect accepts the
    // server because it runs kavri-cloud's file.
    const auto stop = serve(hosting, {"kavri-transport"});
    struct stat info {};
    ASSERT_EQ(::lstat(hosting.endpoint("kavri-cloud").c_str(), &info), 0);
    // lstat checks the socket file itself, not a link target, and only the permission bits are
    // compared.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const auto client = hosting.connect("kavri-cloud");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(ask(client), Json("kavri-transport"));
    client->close();
    stop();
    stop();  // once
    EXPECT_FALSE(std::filesystem::exists(hosting.endpoint("kavri-cloud")));
    // With the socket file gone, connect fails and returns null instead of throwing.
    EXPECT_EQ(hosting.connect("kavri-cloud"), nullptr);
}

TEST_F(LinuxServiceHostingTest, UnlistedPeerIsClosedUnansweredAndLogged) {
    LinuxServiceHosting hosting(folder, programs.path());
    // This program is kavri-transport and kavri-cloud here, but not kavri-inference.
    const auto stop = serve(hosting, {"kavri-inference"});
    // The connect succeeds at socket level; the refusal shows only as the server closing the
    // connection.
    const FileDescriptor socket = UnixSockets::connect(hosting.endpoint("kavri-cloud"));
    std::array<std::uint8_t, 8> buffer{};
    EXPECT_EQ(readSome(socket, buffer), 0u);  // closed by the server
    stop();
    // Read without the lock, because stop has joined the accept thread.
    EXPECT_TRUE(accepted.empty());
    EXPECT_EQ(log.count("host: kavri-cloud refused a connection from process "), 1u);
}

TEST_F(LinuxServiceHostingTest, ServerThatIsNotTheAskedProgramIsRefused) {
    // Only "kavri-transport" is a file here; this process listens as kavri-inference.
    std::filesystem::remove(programs / "kavri-cloud");
    LinuxServiceHosting hosting(folder, programs.path());
    // listen still succeeds, because the serving side checks only the name's form.
    const auto stop = hosting.listen("kavri-cloud", {"kavri-transport"}, [](auto, auto) {});
    // This process's file no longer matches kavri-cloud, so the client refuses the server it
    // reached.
    EXPECT_EQ(hosting.connect("kavri-cloud"), nullptr);
    EXPECT_EQ(log.count("host: refused the endpoint of kavri-cloud"), 1u);
    stop();
}

TEST_F(LinuxServiceHostingTest, SecondListenerOfOneEndpointIsRefused) {
    LinuxServiceHosting hosting(folder, programs.path());
    const auto stop = serve(hosting, {"kavri-transport"});
    // The second take finds the endpoint's lock held by the first listener in this same process.
    EXPECT_EQ(testing::thrownErrorNumber([&] { serve(hosting, {"kavri-transport"}); }),
              EWOULDBLOCK);
    EXPECT_NE(hosting.connect("kavri-cloud"), nullptr);  // the first still serves
    stop();
}

TEST_F(LinuxServiceHostingTest, RuntimeFolderThatIsNotOursAloneIsRefused) {
    ScratchFolder scratch;
    std::filesystem::create_directory(scratch / "open");
    ::chmod((scratch / "open").c_str(), 0750);
    std::filesystem::create_directory_symlink(folder, scratch / "link");
    std::filesystem::create_directory(scratch / std::string(100, 'x'));
    ::chmod((scratch / std::string(100, 'x')).c_str(), 0700);
    // A 0750 folder fails the owner-only check and a linked folder fails the not-a-link check,
    // both with EACCES. A 100-character folder name makes the socket path too long for a socket
    // address.
    const struct {
        std::filesystem::path runtime;
        int error;
    } cases[] = {
        {scratch / "open", EACCES},
        {scratch / "link", EACCES},
        {scratch / std::string(100, 'x'), ENAMETOOLONG},
    };
    for (const auto& example : cases) {
        LinuxServiceHosting hosting(example.runtime, programs.path());
        EXPECT_EQ(testing::thrownErrorNumber([&] { serve(hosting, {"kavri-transport"}); }),
                  example.error)
            << example.runtime;
        // connect meets the same failures and returns null, and no socket file is left behind.
        EXPECT_EQ(hosting.connect("kavri-cloud"), nullptr);
        EXPECT_FALSE(std::filesystem::exists(example.runtime / "kavri-cloud.sock"));
    }
}

TEST_F(LinuxServiceHostingTest, ProgramNamesArePlainFileNames) {
    LinuxServiceHosting hosting(folder, programs.path());
    // Empty, "..", and names with '/' all fail requirePlainName before any file is touched: listen
    // throws EINVAL, while connect logs the failure and returns null.
    for (const std::string name : {"", "..", "../kavri-cloud", "a/b"}) {
        EXPECT_EQ(testing::thrownErrorNumber([&] { hosting.listen(name, {}, [](auto, auto) {}); }),
                  EINVAL)
            << name;
        EXPECT_EQ(hosting.connect(name), nullptr);
    }
}

}  // namespace
}  // namespace kavri
