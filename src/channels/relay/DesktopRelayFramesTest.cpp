/*
 * Tests the relay frame codec and its Reader: a golden 37-byte frame, the refusals of encode and
 * encodeMessage, frames cut at every byte and at several chunk sizes, the refusal of a bad length
 * as soon as its four bytes are in, good frames answered before a refused length, and the nesting
 * limit of message. The helpers build raw bytes and little-endian lengths by hand, so expected
 * frames do not depend on encode. Answered payloads are copied out at once, because a payload span
 * stays valid only until the reader's next append.
 */
#include "channels/relay/DesktopRelayFrames.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kavri::desktoprelayframestest {
namespace {

using Bytes = DesktopRelayFrames::Bytes;
using Failure = DesktopRelayFrames::Failure;

// The text's chars as bytes, with no length header in front.
Bytes bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// The four header bytes, least significant first: 37 gives 25 00 00 00, and 0xFFFFFFFF gives four
// FF bytes.
Bytes lengthBytes(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

// Joins byte vectors in order, as frames follow one another with nothing between.
Bytes concatenated(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The payloads of the chunk, as bytes.
std::vector<Bytes> payloadsOf(const DesktopRelayFrames::Reader::Received& received) {
    // Copies each span, since a span points into the chunk or the reader's buffer and goes stale
    // on the next append.
    std::vector<Bytes> payloads;
    for (const auto payload : received.payloads)
        payloads.emplace_back(payload.begin(), payload.end());
    return payloads;
}

// 37 is 0x25, so the header is 25 00 00 00. encodeMessage must give the same bytes as encode of
// the text, which shows keys stay in insertion order and "a/" keeps an unescaped slash.
TEST(DesktopRelayFramesTest, ThirtySevenByteObjectGolden) {
    const std::string text = R"({"id":1,"channel":"a/","result":null})";
    ASSERT_EQ(text.size(), 37u);
    const Json message = Json::parse(text);
    const Bytes frame = DesktopRelayFrames::encodeMessage(message);
    EXPECT_EQ(frame, concatenated({{0x25, 0x00, 0x00, 0x00}, bytes(text)}));
    EXPECT_EQ(DesktopRelayFrames::encode(bytes(text)), frame);
}

TEST(DesktopRelayFramesTest, EncodingRefusesEmptyOversizedAndUnwritable) {
    // Runs encode and answers the kind of the Failure it throws; an encode that returns normally
    // records a test failure.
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
    // A payload of exactly maximumPayload is accepted, and its frame is the payload plus 4 header
    // bytes.
    EXPECT_EQ(DesktopRelayFrames::encode(Bytes(DesktopRelayFrames::maximumPayload, 'x')).size(),
              DesktopRelayFrames::maximumPayload + 4);
    // An array instead of an object, a NaN, raw bytes, and a lone 0xC3 byte that is not whole
    // UTF-8: each is refused as empty, not as tooLarge.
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
            // The chunks [0,a), [a,b) and [b,end) go to the same reader in order; together they
            // are the whole run.
            for (const auto& [from, to] : {std::pair{std::size_t{0}, a}, {a, b}, {b, run.size()}}) {
                for (auto& payload :
                     payloadsOf(reader.append(std::span(run).subspan(from, to - from))))
                    got.push_back(std::move(payload));
            }
            ASSERT_EQ(got, expected) << a << " " << b;
            // All three frames were complete, so nothing may stay buffered.
            EXPECT_TRUE(reader.buffered().empty());
        }
    }
    // One byte per append: every header and payload byte arrives alone.
    DesktopRelayFrames::Reader bytewise;
    std::vector<Bytes> got;
    for (const std::uint8_t byte : run) {
        for (auto& payload : payloadsOf(bytewise.append(std::span(&byte, 1))))
            got.push_back(std::move(payload));
    }
    EXPECT_EQ(got, expected);
}

// Large frames span many chunks and are completed in the reader's buffer, kept between frames up
// to its limit; small ones are answered where they lie in the chunk.
TEST(DesktopRelayFramesTest, ReaderReturnsLargeFramesWholeAtEveryChunkSize) {
    // Frames both larger and smaller than the chunk sizes. The 5,000,000-byte one is above
    // keptBufferBytes, and 65,536 equals one of the chunk sizes.
    std::vector<Bytes> payloads;
    for (const std::size_t size : {std::size_t{70'000}, std::size_t{3}, std::size_t{5'000'000},
                                   std::size_t{1}, std::size_t{70'000}, std::size_t{65'536}}) {
        Bytes payload(size);
        // The bytes depend on both index and size, so a payload that is shifted or mixed with
        // another compares unequal.
        for (std::size_t i = 0; i < size; ++i)
            payload[i] = static_cast<std::uint8_t>(i * 31 + size);
        payloads.push_back(std::move(payload));
    }
    Bytes run;
    for (const auto& payload : payloads) {
        const auto frame = DesktopRelayFrames::encode(payload);
        run.insert(run.end(), frame.begin(), frame.end());
    }
    // 65,539 and 1,048,579 are not multiples of any frame length, so headers fall across chunk
    // edges; run.size() feeds the whole run as one chunk.
    for (const std::size_t chunkSize : {std::size_t{4096}, std::size_t{65'536}, std::size_t{65'539},
                                        std::size_t{1'048'579}, run.size()}) {
        DesktopRelayFrames::Reader reader;
        std::vector<Bytes> got;
        // std::min shortens the last chunk to what remains of the run.
        for (std::size_t at = 0; at < run.size(); at += chunkSize) {
            const Bytes chunk(
                run.begin() + static_cast<std::ptrdiff_t>(at),
                run.begin() + static_cast<std::ptrdiff_t>(std::min(run.size(), at + chunkSize)));
            for (auto& payload : payloadsOf(reader.append(chunk)))
                got.push_back(std::move(payload));
        }
        EXPECT_EQ(got, payloads) << chunkSize;
        EXPECT_TRUE(reader.buffered().empty()) << chunkSize;
    }
}

TEST(DesktopRelayFramesTest, LengthIsCheckedAsSoonAsItsFourBytesArrive) {
    struct Case {
        std::uint32_t length;
        std::optional<Failure::Case> refused;
    };
    // 0 must be refused as empty, and maximumPayload + 1 and the all-ones length as tooLarge.
    // maximumPayload and 1 are valid lengths and must not be refused on their header alone.
    const Case cases[] = {{0, Failure::Case::empty},
                          {DesktopRelayFrames::maximumPayload + 1, Failure::Case::tooLarge},
                          {0xFFFFFFFF, Failure::Case::tooLarge},
                          {DesktopRelayFrames::maximumPayload, std::nullopt},
                          {1, std::nullopt}};
    for (const auto& c : cases) {
        DesktopRelayFrames::Reader reader;
        const Bytes header = lengthBytes(c.length);
        // Three of the four header bytes are not enough to judge the length, so nothing is refused
        // yet.
        const auto first = reader.append(std::span(header).first(3));
        EXPECT_TRUE(first.payloads.empty());
        EXPECT_FALSE(first.refused);
        // The fourth byte completes the header; any refusal comes on this append, before a single
        // payload byte has arrived.
        const auto last = reader.append(Bytes{header[3]});
        EXPECT_TRUE(last.payloads.empty());
        ASSERT_EQ(last.refused.has_value(), c.refused.has_value()) << c.length;
        if (c.refused) {
            EXPECT_EQ(last.refused->kind(), *c.refused) << c.length;
        }
    }
}

// The frames before a bad length come out however the bytes were cut; the refusal comes once,
// and the reader takes nothing after it.
TEST(DesktopRelayFramesTest, BadLengthAfterGoodFramesAnswersThemThenRefuses) {
    const Bytes first = bytes(R"({"a":"some text"})");
    const Bytes second = bytes(R"({"b":2})");
    const Bytes firstFrame = DesktopRelayFrames::encode(first);
    const Bytes run =
        concatenated({firstFrame, DesktopRelayFrames::encode(second), lengthBytes(0), bytes("{}")});
    // The run ends with the zero length's 4 bytes and the 2 bytes of "{}", so the bad length
    // starts 6 bytes before the end.
    const std::size_t refusedAt = run.size() - 6;
    // Every cut of the run into two chunks, then a third chunk holding a whole good frame. The
    // reader has already refused, so it must not answer that frame.
    for (std::size_t cut = 0; cut <= run.size(); ++cut) {
        DesktopRelayFrames::Reader reader;
        std::vector<Bytes> got;
        std::vector<Failure::Case> refusals;
        for (const auto piece :
             {std::span(run).first(cut), std::span(run).subspan(cut), std::span(firstFrame)}) {
            const auto received = reader.append(piece);
            for (auto& payload : payloadsOf(received)) got.push_back(payload);
            if (received.refused) refusals.push_back(received.refused->kind());
        }
        EXPECT_EQ(got, (std::vector<Bytes>{first, second})) << cut;
        EXPECT_EQ(refusals, std::vector<Failure::Case>{Failure::Case::empty}) << cut;
        // The refused length and what came with it in its chunk; nothing of the later chunk.
        const std::size_t keptTo = cut >= refusedAt + 4 ? cut : run.size();
        EXPECT_EQ(Bytes(reader.buffered().begin(), reader.buffered().end()),
                  Bytes(run.begin() + static_cast<std::ptrdiff_t>(refusedAt),
                        run.begin() + static_cast<std::ptrdiff_t>(keptTo)))
            << cut;
    }
}

TEST(DesktopRelayFramesTest, MessageIsAnObjectOfAtMostAThousandLevels) {
    // nested(n) is an object whose value holds n - 1 nested arrays, so n levels in all;
    // nested(1000) has 999 arrays.
    const auto nested = [](std::size_t levels) {
        return bytes("{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}");
    };
    EXPECT_TRUE(DesktopRelayFrames::message(nested(1000)));
    EXPECT_FALSE(DesktopRelayFrames::message(nested(1001)));
    // Two bytes a level: a frame of a million levels must neither recurse nor be read.
    EXPECT_FALSE(DesktopRelayFrames::message(nested(1'000'000)));
    // A valid JSON array is still refused, because a message must be an object.
    EXPECT_FALSE(DesktopRelayFrames::message(bytes("[1,2]")));
    EXPECT_FALSE(DesktopRelayFrames::message(bytes("not json")));
    // An escaped slash in the received text decodes to a plain one.
    EXPECT_EQ(DesktopRelayFrames::message(bytes(R"({"x":"a\/b"})")), Json::parse(R"({"x":"a/b"})"));
}

}  // namespace
}  // namespace kavri::desktoprelayframestest
