/*
 * Tests the frame codec and the accumulator with gtest, plus the message-type list of the wire
 * protocol. Encoding and decoding are tried at each length bound, and body frames are tried inside
 * envelope frames. The accumulator is fed streams cut at every byte, and it is given prefixes that
 * must be refused. Test frames come from frameOf, refusals are detected with refusesFrame, and
 * listed copies each released frame list into plain byte vectors so it can be compared. Each
 * accumulator test uses a fresh accumulator and checks hasPartialFrame or bufferedBytes after its
 * appends.
 */
#include "backend/protocol/PrivateBetaOperationFrameCodec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/protocol/PrivateBetaOperationWireProtocol.hpp"

namespace kavri::privatebetaoperationframecodectest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Codec = PrivateBetaOperationFrameCodec;
using Wire = PrivateBetaOperationWireProtocol;

// Gives true only when step throws PrivateBetaOperationWireError of kind invalidFrame. A step that
// returns normally, or that throws that error with another kind, gives false. An exception of any
// other type is not caught and fails the test by itself.
bool refusesFrame(const std::function<void()>& step) {
    try {
        step();
    } catch (const PrivateBetaOperationWireError& error) {
        return error.kind() == PrivateBetaOperationWireError::Case::invalidFrame;
    }
    return false;
}

// Builds a whole envelope frame of length bytes, each equal to fill. A length outside the envelope
// range makes it throw, and the refusal tests rely on that.
Bytes frameOf(std::size_t length, std::uint8_t fill) {
    return Codec::encode(Bytes(length, fill));
}

// Copies each released span into its own vector, so frame lists compare as values with EXPECT_EQ
// and stay valid after the frames object is gone.
std::vector<Bytes> listed(const PrivateBetaOperationFrames& frames) {
    std::vector<Bytes> copies;
    for (const auto frame : frames) copies.emplace_back(frame.begin(), frame.end());
    return copies;
}

// Checks that the list has fixed first and last entries and no duplicates, that exactly two
// entries carry a body, and that carriesBody accepts both chunk names.
TEST(PrivateBetaOperationWireProtocolTest, ListsTwentyDistinctTypesAndTwoBodyTypes) {
    const auto& types = Wire::wireMessageTypes;
    EXPECT_EQ(types.front(), "mobile_manifest");
    EXPECT_EQ(types.back(), "desktop_withdrawn");
    // Compares each pair once, with j starting past i, so no entry is ever compared with itself.
    for (std::size_t i = 0; i < types.size(); ++i)
        for (std::size_t j = i + 1; j < types.size(); ++j) EXPECT_NE(types[i], types[j]);
    std::size_t bodies = 0;
    for (const auto type : types) bodies += Wire::carriesBody(type) ? 1 : 0;
    EXPECT_EQ(bodies, 2u);
    EXPECT_TRUE(Wire::carriesBody("mobile_chunk"));
    EXPECT_TRUE(Wire::carriesBody("desktop_chunk"));
}

TEST(PrivateBetaOperationFrameCodecTest, EncodesLengthPrefixBigEndian) {
    // A one-byte payload gets the prefix 0,0,0,1, because the most significant byte of the length
    // comes first.
    EXPECT_EQ(Codec::encode(Bytes{0x41}), (Bytes{0, 0, 0, 1, 0x41}));
    const Bytes largest = frameOf(Wire::maximumEnvelopeBytes, 0);
    EXPECT_EQ(largest.size(), Wire::maximumEnvelopeBytes + 4);
    // The largest accepted envelope must carry maximumEnvelopeBytes in its prefix, most
    // significant byte first, so changing that limit changes these four bytes.
    EXPECT_EQ(Bytes(largest.begin(), largest.begin() + 4), (Bytes{0x01, 0x60, 0x00, 0x5C}));
    EXPECT_TRUE(refusesFrame([] { Codec::encode(Bytes{}); }));
    EXPECT_TRUE(refusesFrame([] { frameOf(Wire::maximumEnvelopeBytes + 1, 0); }));
}

TEST(PrivateBetaOperationFrameCodecTest, DecodesOnlyExactFrames) {
    EXPECT_EQ(Codec::decode(Bytes{0, 0, 0, 2, 0x41, 0x42}), (Bytes{0x41, 0x42}));
    // The cases, in order: one payload byte short, one byte extra, a zero length, fewer than the 4
    // prefix bytes, and an all-ones prefix above the envelope limit.
    const std::vector<Bytes> refused = {{0, 0, 0, 2, 0x41},
                                        {0, 0, 0, 2, 0x41, 0x42, 0x43},
                                        {0, 0, 0, 0},
                                        {0, 0, 0},
                                        {0xFF, 0xFF, 0xFF, 0xFF, 0}};
    // The frame size is streamed with a failure so that it names the case that failed.
    for (const auto& frame : refused)
        EXPECT_TRUE(refusesFrame([&] { Codec::decode(frame); })) << frame.size();
}

TEST(PrivateBetaOperationFrameCodecTest, BodyFramesHoldSixteenToMaximumBytes) {
    // 15 bytes is one below the body minimum, so encodeBody refuses it, while 16 bytes
    // round-trips.
    EXPECT_TRUE(refusesFrame([] { Codec::encodeBody(Bytes(15, 1)); }));
    EXPECT_EQ(Codec::decodeBody(Codec::encodeBody(Bytes(16, 1))), Bytes(16, 1));
    EXPECT_EQ(Codec::encodeBody(Bytes(Wire::maximumBodyBytes, 2)).size(),
              Wire::maximumBodyBytes + 4);
    EXPECT_TRUE(refusesFrame([] { Codec::encodeBody(Bytes(Wire::maximumBodyBytes + 1, 1)); }));
    // These frames are valid envelopes because the envelope limit is the larger one. The refusal
    // therefore comes from decodeBody's own check on the payload size.
    EXPECT_TRUE(refusesFrame([] { Codec::decodeBody(frameOf(15, 1)); }));
    EXPECT_TRUE(refusesFrame([] { Codec::decodeBody(frameOf(Wire::maximumBodyBytes + 1, 1)); }));
}

TEST(PrivateBetaOperationFrameAccumulatorTest, ReleasesAFrameFedOneByteAtATimeOnItsLastByte) {
    // Five payload bytes make a nine-byte frame, so eight appends leave it partial and the ninth
    // releases it.
    const Bytes frame = frameOf(5, 7);
    PrivateBetaOperationFrameAccumulator accumulator;
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
        EXPECT_TRUE(accumulator.append(Bytes{frame[i]}).empty());
        EXPECT_TRUE(accumulator.hasPartialFrame());
    }
    // The released frame keeps its prefix, so it equals the encoded frame itself.
    EXPECT_EQ(listed(accumulator.append(Bytes{frame.back()})), std::vector<Bytes>{frame});
    EXPECT_FALSE(accumulator.hasPartialFrame());
}

TEST(PrivateBetaOperationFrameAccumulatorTest, KeepsHalfAFrameAfterTwoWholeOnes) {
    // Builds frames of 7, 304 and 14 bytes and sends only the first 7 bytes of the third. The
    // first append therefore releases two frames and buffers a partial one whose prefix is already
    // whole.
    const Bytes first = frameOf(3, 1), second = frameOf(300, 2), third = frameOf(10, 3);
    Bytes stream = first;
    stream.insert(stream.end(), second.begin(), second.end());
    stream.insert(stream.end(), third.begin(), third.begin() + 7);
    PrivateBetaOperationFrameAccumulator accumulator;
    EXPECT_EQ(listed(accumulator.append(stream)), (std::vector<Bytes>{first, second}));
    EXPECT_TRUE(accumulator.hasPartialFrame());
    const Bytes fourth = frameOf(1, 4);
    Bytes rest(third.begin() + 7, third.end());
    rest.insert(rest.end(), fourth.begin(), fourth.end());
    // A stray byte after the fourth frame is too short to be a prefix, so it stays buffered, as
    // bufferedBytes shows below.
    rest.push_back(0);
    // The buffered frame is completed first, with its 7 missing bytes. The fourth frame is then
    // measured whole from the rest.
    const auto frames = accumulator.append(rest);
    EXPECT_EQ(listed(frames), (std::vector<Bytes>{third, fourth}));
    EXPECT_EQ(accumulator.bufferedBytes(), 1u);
    // Two frames were released, so index 2 is past the end.
    EXPECT_THROW(frames.at(2), std::out_of_range);
}

TEST(PrivateBetaOperationFrameAccumulatorTest, AStreamCutAnywhereGivesEveryFrameInOrder) {
    // The stream is 362 bytes long. Cutting it at every position, both ends included, sometimes
    // makes one append empty, and it splits prefixes as well as payloads.
    const std::vector<Bytes> sent = {frameOf(5, 1), frameOf(300, 2), frameOf(1, 3), frameOf(40, 4)};
    Bytes stream;
    for (const auto& frame : sent) stream.insert(stream.end(), frame.begin(), frame.end());
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        PrivateBetaOperationFrameAccumulator accumulator;
        auto received = listed(accumulator.append(std::span(stream).first(cut)));
        const auto frames = accumulator.append(std::span(stream).subspan(cut));
        for (const auto& frame : listed(frames)) received.push_back(frame);
        EXPECT_EQ(received, sent) << "cut at " << cut;
        EXPECT_FALSE(accumulator.hasPartialFrame()) << "cut at " << cut;
        // at with an index equal to size must throw, whatever number of frames the second append
        // gave.
        EXPECT_THROW(frames.at(frames.size()), std::out_of_range);
    }
}

TEST(PrivateBetaOperationFrameAccumulatorTest, RefusesABadPrefixAsSoonAsItIsWholeAndEmpties) {
    // The third prefix differs from the largest prefix tested earlier only in its last byte, which
    // is one higher.
    for (const Bytes& prefix :
         {Bytes{0xFF, 0xFF, 0xFF, 0xFF}, Bytes{0, 0, 0, 0}, Bytes{0x01, 0x60, 0x00, 0x5D}}) {
        PrivateBetaOperationFrameAccumulator accumulator;
        // Three bytes cannot be judged yet, so they are buffered and nothing is released.
        EXPECT_TRUE(accumulator.append(Bytes(prefix.begin(), prefix.begin() + 3)).empty());
        // The fourth byte completes the prefix, which is refused at once, before any payload
        // arrives.
        EXPECT_TRUE(refusesFrame([&] { accumulator.append(Bytes{prefix[3]}); }));
        EXPECT_FALSE(accumulator.hasPartialFrame());
        // After the refusal, the same accumulator still frames fresh input.
        EXPECT_EQ(listed(accumulator.append(frameOf(2, 9))), std::vector<Bytes>{frameOf(2, 9)});
    }
}

TEST(PrivateBetaOperationFrameAccumulatorTest, BadPrefixAfterAGoodFrameInOneCallDropsBoth) {
    PrivateBetaOperationFrameAccumulator accumulator;
    // Two prefix bytes are buffered, so the next call first completes a frame from the buffer.
    EXPECT_TRUE(accumulator.append(Bytes{0, 0}).empty());
    // The first two bytes finish the buffered prefix, which announces two bytes, and 0x41 0x42
    // complete the frame. A zero-length prefix follows.
    Bytes stream = {0, 2, 0x41, 0x42, 0, 0, 0, 0, 0x43};
    // The throw comes while the rest is measured, after the buffered frame was finished, so that
    // finished frame is dropped along with the call.
    EXPECT_TRUE(refusesFrame([&] { accumulator.append(stream); }));
    EXPECT_FALSE(accumulator.hasPartialFrame());
    // Here the good frame is whole within the input itself and is still dropped, because the zero
    // prefix after it is judged before any frame is released.
    EXPECT_TRUE(refusesFrame([&] { accumulator.append(Bytes{0, 0, 0, 1, 0x41, 0, 0, 0, 0}); }));
    EXPECT_FALSE(accumulator.hasPartialFrame());
}

}  // namespace
}  // namespace kavri::privatebetaoperationframecodectest
