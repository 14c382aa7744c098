/*
 * Tests UnixSocketEndpoint and SocketPeer on real files in scratch folders. They check the
 * socket's type and mode, that a second taker is refused, that a stale socket is replaced, and
 * that an overlong name is refused before any file is made. They also check that stopAccepting
 * wakes a blocked accept, and what the kernel reports about the other end of a socket.
 */
#include "platform/system/UnixSocketEndpoint.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <string>

#include "platform/errors/SystemError.hpp"
#include "platform/system/PeerIdentity.hpp"
#include "platform/system/UnixSockets.hpp"
#include "platform/testing/ScratchFolder.hpp"
#include "platform/testing/ThrownCase.hpp"

namespace kavri {
namespace {

using testing::ScratchFolder;

TEST(UnixSocketEndpointTest, OwnerOnlySocketHeldByOneTakerAtATime) {
    ScratchFolder folder;
    auto endpoint = UnixSocketEndpoint::take(folder.path(), "kavri-cloud");
    EXPECT_EQ(endpoint.path(), folder / "kavri-cloud.sock");
    struct stat info {};
    // lstat examines the path itself rather than anything it might link to.
    ASSERT_EQ(::lstat(endpoint.path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Masks away the file-type bits, keeping only the permission bits.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // A second taker fails and leaves the first one's socket alone.
    EXPECT_EQ(
        testing::thrownErrorNumber([&] { UnixSocketEndpoint::take(folder.path(), "kavri-cloud"); }),
        EWOULDBLOCK);
    // Connecting and accepting after the refused take show that the first holder's socket still
    // works.
    const FileDescriptor client = UnixSockets::connect(endpoint.path());
    EXPECT_TRUE(UnixSockets::accept(endpoint.listener()).valid());

    endpoint.close();
    EXPECT_FALSE(std::filesystem::exists(folder / "kavri-cloud.sock"));
    // After close, the endpoint can be taken again because both the socket file and the lock are
    // gone.
    EXPECT_NO_THROW(UnixSocketEndpoint::take(folder.path(), "kavri-cloud"));
}

TEST(UnixSocketEndpointTest, SocketLeftByAnEndedHolderIsReplaced) {
    ScratchFolder folder;
    // A holder that ended without cleaning up: its socket file stays, its lock is gone.
    UnixSockets::listen(folder / "kavri-cloud.sock").reset();
    auto endpoint = UnixSocketEndpoint::take(folder.path(), "kavri-cloud");
    EXPECT_NO_THROW(UnixSockets::connect(endpoint.path()));
}

TEST(UnixSocketEndpointTest, OverlongPathIsRefusedBeforeAnythingIsMade) {
    ScratchFolder folder;
    // A 120-character name plus ".sock" is longer than a Unix socket address can hold, which is
    // 108 bytes on Linux.
    const std::string name(120, 'x');
    EXPECT_EQ(testing::thrownErrorNumber([&] { UnixSocketEndpoint::take(folder.path(), name); }),
              ENAMETOOLONG);
    // An empty folder shows that not even the lock file was created.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(UnixSocketEndpointTest, StopAcceptingWakesABlockedAccept) {
    ScratchFolder folder;
    auto endpoint = UnixSocketEndpoint::take(folder.path(), "kavri-cloud");
    auto accepted = std::async(std::launch::async, [&] {
        return testing::thrownErrorNumber([&] { UnixSockets::accept(endpoint.listener()); });
    });
    // This may run before or after the other thread enters accept; either way accept fails, since
    // every accept after stopAccepting fails.
    endpoint.stopAccepting();
    // Any nonzero error number is accepted, because the exact error of the woken accept is not
    // fixed.
    EXPECT_NE(accepted.get(), 0);
}

TEST(SocketPeerTest, KernelNamesTheProcessUserAndExecutableAtTheOtherEnd) {
    // Both ends belong to this process, so the peer's pid, uid and executable are known in
    // advance.
    auto [near, far] = UnixSockets::pair();
    const SocketPeer peer = SocketPeer::of(near);
    EXPECT_EQ(peer.pid, ::getpid());
    EXPECT_EQ(peer.uid, ::geteuid());
    ASSERT_TRUE(peer.executable.has_value());
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(peer.executable, FileIdentity::of(self));
    EXPECT_EQ(ownProgramFolder(), self.parent_path());
    // A file that does not exist has no identity.
    EXPECT_EQ(FileIdentity::of("/nonexistent/file"), std::nullopt);
}

TEST(SocketPeerTest, AnythingButAConnectedSocketHasNoPeer) {
    // A pipe is not a socket, so asking for its peer throws.
    auto [reading, writing] = makePipe();
    EXPECT_THROW(SocketPeer::of(reading), SystemError);
}

}  // namespace
}  // namespace kavri
