/*
 * Tests UnixSockets and the stream-descriptor helpers on connected pairs, a listening path and a
 * pipe. The tests cover bytes carried both ways, close-on-exec being set, shutdown ending the
 * peer's reads, EPIPE on writing to a departed peer, refusal of an existing or overlong path, and
 * end of stream on a pipe.
 */
#include "platform/system/UnixSockets.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/errors/SystemError.hpp"
#include "platform/testing/ScratchFolder.hpp"

namespace kavri {
namespace {

std::vector<std::uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// Reads up to 64 bytes at a time until size bytes have arrived or the stream ends, so a short
// result means the stream ended early.
std::string readText(const FileDescriptor& from, std::size_t size) {
    std::string text;
    std::array<std::uint8_t, 64> buffer{};
    while (text.size() < size) {
        const std::size_t count = readSome(from, buffer);
        if (count == 0) break;
        text.append(buffer.begin(), buffer.begin() + static_cast<long>(count));
    }
    return text;
}

TEST(UnixSocketsTest, PairCarriesBytesBothWaysAndEndsAtShutdown) {
    auto [a, b] = UnixSockets::pair();
    EXPECT_TRUE(isSocket(a));
    // The descriptor carries FD_CLOEXEC.
    EXPECT_NE(::fcntl(a.get(), F_GETFD) & FD_CLOEXEC, 0);
    sendAll(a, bytes("ping"));
    EXPECT_EQ(readText(b, 4), "ping");
    sendAll(b, bytes("pong"));
    EXPECT_EQ(readText(a, 4), "pong");
    // A duplicate keeps the socket open; shutting it down still ends the peer's reads.
    const FileDescriptor copy = duplicateDescriptor(a);
    a.reset();
    shutdownBoth(copy);
    std::array<std::uint8_t, 4> buffer{};
    EXPECT_EQ(readSome(b, buffer), 0u);
}

TEST(UnixSocketsTest, WriteToAPeerThatLeftFailsWithoutSignal) {
    auto [a, b] = UnixSockets::pair();
    b.reset();
    // Without signal suppression, SIGPIPE would end the test process here instead of the write
    // throwing EPIPE.
    try {
        sendAll(a, bytes("lost"));
        FAIL() << "write succeeded";
    } catch (const SystemError& error) {
        EXPECT_EQ(error.errorNumber(), EPIPE);
    }
}

TEST(UnixSocketsTest, ListenAcceptConnect) {
    testing::ScratchFolder folder;
    const auto path = folder / "service.sock";
    const FileDescriptor listener = UnixSockets::listen(path);
    const FileDescriptor client = UnixSockets::connect(path);
    const FileDescriptor served = UnixSockets::accept(listener);
    sendAll(client, bytes("hello"));
    EXPECT_EQ(readText(served, 5), "hello");
    EXPECT_THROW(UnixSockets::listen(path), SystemError);  // the path exists
}

TEST(UnixSocketsTest, OverlongPathIsRefusedNotCut) {
    // "/tmp/" plus 200 characters is 205 bytes, far beyond a Unix socket address.
    const std::string path = "/tmp/" + std::string(200, 'x');
    try {
        UnixSockets::listen(path);
        FAIL() << "listened";
    } catch (const SystemError& error) {
        EXPECT_EQ(error.errorNumber(), ENAMETOOLONG);
    }
}

TEST(StreamDescriptorsTest, PipeReadsEndWhenItsOnlyWritingEndCloses) {
    auto [reading, writing] = makePipe();
    EXPECT_FALSE(isSocket(writing));
    sendAll(writing, bytes("x"));
    EXPECT_EQ(readText(reading, 1), "x");
    // Closing the only writing end makes the next read return 0, the end of the stream.
    writing.reset();
    std::array<std::uint8_t, 1> buffer{};
    EXPECT_EQ(readSome(reading, buffer), 0u);
}

}  // namespace
}  // namespace kavri
