#include "channels/relay/DesktopRelayFrames.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace kavri::desktoprelayframestest {
namespace {

using Bytes = DesktopRelayFrames::Bytes;
using Failure = DesktopRelayFrames::Failure;

Bytes bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

Bytes lengthBytes(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

Bytes concatenated(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Failure::Case failureOf(DesktopRelayFrames::Reader& reader, const Bytes& chunk) {
    try {
        reader.append(chunk);
    } catch (const Failure& failure) {
        return failure.kind();
    }
    ADD_FAILURE() << "no failure";
    return Failure::Case::empty;
}

TEST(DesktopRelayFramesTest, ThirtySevenByteObjectGolden) {
    const std::string text = R"({"id":1,"channel":"a/","result":null})";
    ASSERT_EQ(text.size(), 37u);
    const Json message = Json::parse(text);
    const Bytes frame = DesktopRelayFrames::encodeMessage(message);
    EXPECT_EQ(frame, concatenated({{0x25, 0x00, 0x00, 0x00}, bytes(text)}));
    EXPECT_EQ(DesktopRelayFrames::encode(bytes(text)), frame);
}

TEST(DesktopRelayFramesTest, EncodingRefusesEmptyOversizedAndUnwritable) {
    const auto kindOf = [](auto&& encode) {
        try {
            encode();
        } catch (const Failure& failure) {
            return failure.kind();
        }
        ADD_FAILURE() << "encoded";
        return Failure::Case::tooLarge;
    };
    EXPECT_EQ(kindOf([] { DesktopRelayFrames::encode(Bytes{}); }), Failure::Case::empty);
    EXPECT_EQ(kindOf([] {
                  DesktopRelayFrames::encode(Bytes(DesktopRelayFrames::maximumPayload + 1, 'x'));
              }),
              Failure::Case::tooLarge);
    EXPECT_EQ(DesktopRelayFrames::encode(Bytes(DesktopRelayFrames::maximumPayload, 'x')).size(),
              DesktopRelayFrames::maximumPayload + 4);
    const Json unwritable[] = {Json::array({1}), Json::object({{"n", std::nan("")}}),
                               Json::object({{"b", Json::binary({1, 2})}}),
                               Json::object({{"t", "\xC3"}})};
    for (const auto& message : unwritable) {
        EXPECT_EQ(kindOf([&] { DesktopRelayFrames::encodeMessage(message); }), Failure::Case::empty)
            << message.type_name();
    }
}

TEST(DesktopRelayFramesTest, ReaderReturnsFramesWholeAtEverySplit) {
    const Bytes first = bytes(R"({"a":1})");
    const Bytes second = bytes(R"({"b":"two"})");
    const Bytes third = bytes(R"({"c":[3]})");
    const Bytes run =
        concatenated({DesktopRelayFrames::encode(first), DesktopRelayFrames::encode(second),
                      DesktopRelayFrames::encode(third)});
    const std::vector<Bytes> expected = {first, second, third};
    // Two cuts anywhere, including empty pieces and one byte per chunk.
    for (std::size_t a = 0; a <= run.size(); ++a) {
        for (std::size_t b = a; b <= run.size(); ++b) {
            DesktopRelayFrames::Reader reader;
            std::vector<Bytes> got;
            for (const auto& [from, to] : {std::pair{std::size_t{0}, a}, {a, b}, {b, run.size()}}) {
                for (const auto payload : reader.append(std::span(run).subspan(from, to - from)))
                    got.emplace_back(payload.begin(), payload.end());
            }
            ASSERT_EQ(got, expected) << a << " " << b;
            EXPECT_TRUE(reader.buffered().empty());
        }
    }
    DesktopRelayFrames::Reader bytewise;
    std::vector<Bytes> got;
    for (const std::uint8_t byte : run) {
        for (const auto payload : bytewise.append(std::span(&byte, 1)))
            got.emplace_back(payload.begin(), payload.end());
    }
    EXPECT_EQ(got, expected);
}

// Large frames span many chunks and are completed in the reader's buffer, kept between frames up
// to its limit; small ones are answered where they lie in the chunk.
TEST(DesktopRelayFramesTest, ReaderReturnsLargeFramesWholeAtEveryChunkSize) {
    std::vector<Bytes> payloads;
    for (const std::size_t size : {std::size_t{70'000}, std::size_t{3}, std::size_t{5'000'000},
                                   std::size_t{1}, std::size_t{70'000}, std::size_t{65'536}}) {
        Bytes payload(size);
        for (std::size_t i = 0; i < size; ++i)
            payload[i] = static_cast<std::uint8_t>(i * 31 + size);
        payloads.push_back(std::move(payload));
    }
    Bytes run;
    for (const auto& payload : payloads) {
        const auto frame = DesktopRelayFrames::encode(payload);
        run.insert(run.end(), frame.begin(), frame.end());
    }
    for (const std::size_t chunkSize : {std::size_t{4096}, std::size_t{65'536}, std::size_t{65'539},
                                        std::size_t{1'048'579}, run.size()}) {
        DesktopRelayFrames::Reader reader;
        std::vector<Bytes> got;
        for (std::size_t at = 0; at < run.size(); at += chunkSize) {
            const Bytes chunk(
                run.begin() + static_cast<std::ptrdiff_t>(at),
                run.begin() + static_cast<std::ptrdiff_t>(std::min(run.size(), at + chunkSize)));
            for (const auto payload : reader.append(chunk))
                got.emplace_back(payload.begin(), payload.end());
        }
        EXPECT_EQ(got, payloads) << chunkSize;
        EXPECT_TRUE(reader.buffered().empty()) << chunkSize;
    }
}

TEST(DesktopRelayFramesTest, LengthIsCheckedAsSoonAsItsFourBytesArrive) {
    struct Case {
        std::uint32_t length;
        bool refused;
        Failure::Case kind;
    };
    const Case cases[] = {{0, true, Failure::Case::empty},
                          {DesktopRelayFrames::maximumPayload + 1, true, Failure::Case::tooLarge},
                          {0xFFFFFFFF, true, Failure::Case::tooLarge},
                          {DesktopRelayFrames::maximumPayload, false, Failure::Case::empty},
                          {1, false, Failure::Case::empty}};
    for (const auto& c : cases) {
        DesktopRelayFrames::Reader reader;
        const Bytes header = lengthBytes(c.length);
        EXPECT_TRUE(reader.append(std::span(header).first(3)).empty());
        if (c.refused) {
            EXPECT_EQ(failureOf(reader, Bytes{header[3]}), c.kind) << c.length;
        } else {
            EXPECT_TRUE(reader.append(Bytes{header[3]}).empty()) << c.length;
        }
    }
}

TEST(DesktopRelayFramesTest, BadLengthAfterAGoodFrameReturnsNothingAndKeepsTheBytes) {
    const Bytes good = DesktopRelayFrames::encode(bytes(R"({"a":"some text"})"));
    // The good frame whole in the chunk, completed from bytes held before, or answered by the
    // call before (then only the bad length is kept).
    struct Case {
        std::size_t heldBefore;
        bool answeredBefore;
    };
    for (const auto& c :
         {Case{0, false}, Case{2, false}, Case{7, false}, Case{good.size(), true}}) {
        DesktopRelayFrames::Reader reader;
        EXPECT_EQ(reader.append(std::span(good).first(c.heldBefore)).size(),
                  c.answeredBefore ? 1u : 0u);
        const Bytes chunk = concatenated(
            {Bytes(good.begin() + static_cast<std::ptrdiff_t>(c.heldBefore), good.end()),
             lengthBytes(0)});
        EXPECT_EQ(failureOf(reader, chunk), Failure::Case::empty) << c.heldBefore;
        const Bytes kept(reader.buffered().begin(), reader.buffered().end());
        EXPECT_EQ(kept, c.answeredBefore ? lengthBytes(0) : concatenated({good, lengthBytes(0)}))
            << c.heldBefore;
    }
}

TEST(DesktopRelayFramesTest, MessageIsAnObjectOfAtMostAThousandLevels) {
    const auto nested = [](std::size_t levels) {
        return bytes("{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}");
    };
    EXPECT_TRUE(DesktopRelayFrames::message(nested(1000)));
    EXPECT_FALSE(DesktopRelayFrames::message(nested(1001)));
    // Two bytes a level: a frame of a million levels must neither recurse nor be read.
    EXPECT_FALSE(DesktopRelayFrames::message(nested(1'000'000)));
    EXPECT_FALSE(DesktopRelayFrames::message(bytes("[1,2]")));
    EXPECT_FALSE(DesktopRelayFrames::message(bytes("not json")));
    EXPECT_EQ(DesktopRelayFrames::message(bytes(R"({"x":"a\/b"})")), Json::parse(R"({"x":"a/b"})"));
}

}  // namespace
}  // namespace kavri::desktoprelayframestest
