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

std::string readText(const OwnedDescriptor& from, std::size_t size) {
    std::string text;
    std::array<std::uint8_t, 64> buffer{};
    while (text.size() < size) {
        const std::size_t count = from.readSome(buffer);
        if (count == 0) break;
        text.append(buffer.begin(), buffer.begin() + static_cast<long>(count));
    }
    return text;
}

TEST(UnixSocketsTest, PairCarriesBytesBothWaysAndEndsAtShutdown) {
    auto [a, b] = UnixSockets::pair();
    EXPECT_TRUE(a.isSocket());
    EXPECT_NE(::fcntl(a.get(), F_GETFD) & FD_CLOEXEC, 0);
    a.writeAll(bytes("ping"));
    EXPECT_EQ(readText(b, 4), "ping");
    b.writeAll(bytes("pong"));
    EXPECT_EQ(readText(a, 4), "pong");
    // A duplicate keeps the socket open; shutting it down still ends the peer's reads.
    const OwnedDescriptor copy = a.duplicate();
    a.close();
    copy.shutdownBoth();
    std::array<std::uint8_t, 4> buffer{};
    EXPECT_EQ(b.readSome(buffer), 0u);
}

TEST(UnixSocketsTest, WriteToAPeerThatLeftFailsWithoutSignal) {
    auto [a, b] = UnixSockets::pair();
    b.close();
    try {
        a.writeAll(bytes("lost"));
        FAIL() << "write succeeded";
    } catch (const SystemError& error) {
        EXPECT_EQ(error.errorNumber(), EPIPE);
    }
}

TEST(UnixSocketsTest, ListenAcceptConnect) {
    testing::ScratchFolder folder;
    const auto path = folder / "service.sock";
    const OwnedDescriptor listener = UnixSockets::listen(path);
    const OwnedDescriptor client = UnixSockets::connect(path);
    const OwnedDescriptor served = UnixSockets::accept(listener);
    client.writeAll(bytes("hello"));
    EXPECT_EQ(readText(served, 5), "hello");
    EXPECT_THROW(UnixSockets::listen(path), SystemError);  // the path exists
}

TEST(UnixSocketsTest, OverlongPathIsRefusedNotCut) {
    const std::string path = "/tmp/" + std::string(200, 'x');
    try {
        UnixSockets::listen(path);
        FAIL() << "listened";
    } catch (const SystemError& error) {
        EXPECT_EQ(error.errorNumber(), ENAMETOOLONG);
    }
}

TEST(OwnedDescriptorTest, ClosesOnceAndMovesOwnership) {
    auto [reading, writing] = makePipe();
    OwnedDescriptor moved = std::move(writing);
    EXPECT_FALSE(writing.isOpen());
    EXPECT_FALSE(moved.isSocket());
    moved.close();
    moved.close();
    EXPECT_FALSE(moved.isOpen());
    std::array<std::uint8_t, 1> buffer{};
    EXPECT_EQ(reading.readSome(buffer), 0u);  // the only writing end is closed
}

}  // namespace
}  // namespace kavri
