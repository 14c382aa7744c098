/*
 * Checks PrivateBetaOperationCrypto against vectors read from
 * protocol/sealed-operation-vectors.json and against its own range rules. Nonce builders,
 * associated-data builders and pair-wrapping key derivation are compared byte for byte with the
 * vectors. The seal and open pair is run on small fixed keys to show which inputs refuse as
 * invalidValue (wrong sizes, out-of-range values) and which as cryptographicFailure (altered
 * bytes). The vectors chain together: a shared secret derives the pair key, which opens the
 * wrapped request key, which in turn opens a sealed chunk and a recording record. The constructor
 * checks of the two context types are tested last.
 */
#include "backend/protocol/PrivateBetaOperationCrypto.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/protocol/PrivateBetaOperationRequest.hpp"
#include "backend/protocol/PrivateBetaPairWrappingContext.hpp"
#include "backend/protocol/PrivateBetaResultCryptographicContext.hpp"
#include "platform/testing/HexBytes.hpp"
#include "platform/testing/TestData.hpp"
#include "platform/testing/ThrownCase.hpp"
#include "platform/text/Base64.hpp"
#include "rules/KavriRulesError.hpp"

namespace kavri::privatebetaoperationcryptotest {
namespace {

using testing::hexBytes;
using Bytes = std::vector<std::uint8_t>;
using Crypto = PrivateBetaOperationCrypto;

// Loads the vectors afresh on each call, so each test calls it once and keeps the result.
Json vectors() {
    return testing::testDataJson("protocol/sealed-operation-vectors.json");
}

// Copies the fixed-size nonce into a vector so it compares directly with hexBytes output.
Bytes bytesOf(const PrivateBetaOperationNonce& nonce) {
    return {nonce.begin(), nonce.end()};
}

// Returns the case of the PrivateBetaOperationError that body throws, as reported by
// testing::thrownCase, so a test can compare it with an expected case.
std::optional<PrivateBetaOperationError::Case> operationFailure(const std::function<void()>& body) {
    return testing::thrownCase<PrivateBetaOperationError>(body);
}

constexpr auto invalidValue = PrivateBetaOperationError::Case::invalidValue;
constexpr auto cryptographicFailure = PrivateBetaOperationError::Case::cryptographicFailure;

TEST(PrivateBetaOperationCryptoTest, NonceLayoutsMatchIndependentVectors) {
    const Json all = vectors();
    const auto& v = all.at("nonces");
    // Each entry pairs a chunk sequence number at index 0 with the expected nonce in hex at index
    // 1.
    for (const auto& entry : v.at("analysisChunk")) {
        EXPECT_EQ(bytesOf(Crypto::analysisChunkNonce(entry.at(0))), hexBytes(entry.at(1)));
    }
    for (const auto& entry : v.at("fetchedChunk")) {
        EXPECT_EQ(bytesOf(Crypto::fetchedChunkNonce(entry.at(0))), hexBytes(entry.at(1)));
    }
    // The copyName and provisionalLines vectors give the eight random bytes first and the expected
    // nonce second; recordingRecordNonce takes no input, so its vector is the nonce alone.
    EXPECT_EQ(bytesOf(Crypto::copyNameNonce(hexBytes(v.at("copyName").at(0)))),
              hexBytes(v.at("copyName").at(1)));
    EXPECT_EQ(bytesOf(Crypto::provisionalLinesNonce(hexBytes(v.at("provisionalLines").at(0)))),
              hexBytes(v.at("provisionalLines").at(1)));
    EXPECT_EQ(bytesOf(Crypto::recordingRecordNonce()), hexBytes(v.at("recordingRecord")));
    EXPECT_EQ(bytesOf(Crypto::resultNonce(v.at("result").at(0).get<std::string>())),
              hexBytes(v.at("result").at(1)));
    // Only the leading sixteen digits of the 64-digit id reach the nonce: the expected bytes end
    // with 0011223344556677, and none of the trailing f digits appear.
    EXPECT_EQ(bytesOf(Crypto::resultNonce("0011223344556677" + std::string(48, 'f'))),
              hexBytes("4b5652010011223344556677"));
}

// These refusals mark each input's range: chunk sequences 0 to 1439, fetched sequences 0 to 4095,
// exactly eight random bytes for a copy name, and a result id of 64 lower-case hexadecimal digits
// (upper-case F and 62 digits are both refused).
TEST(PrivateBetaOperationCryptoTest, NoncesRefuseWhatCannotBeTheirs) {
    EXPECT_EQ(operationFailure([] { Crypto::analysisChunkNonce(1440); }), invalidValue);
    EXPECT_EQ(operationFailure([] { Crypto::analysisChunkNonce(-1); }), invalidValue);
    EXPECT_EQ(operationFailure([] { Crypto::fetchedChunkNonce(4096); }), invalidValue);
    EXPECT_EQ(operationFailure([] { Crypto::fetchedChunkNonce(-1); }), invalidValue);
    EXPECT_EQ(operationFailure([] { Crypto::copyNameNonce(Bytes(7, 0)); }), invalidValue);
    EXPECT_EQ(operationFailure([] { Crypto::copyNameNonce(Bytes(9, 0)); }), invalidValue);
    EXPECT_EQ(operationFailure([] { Crypto::resultNonce(std::string(64, 'F')); }), invalidValue);
    EXPECT_EQ(operationFailure([] { Crypto::resultNonce(std::string(62, 'a')); }), invalidValue);
    // A provisional lines nonce refuses through KavriRulesError rather than
    // PrivateBetaOperationError, so the error is caught directly and its whole description is
    // checked.
    try {
        Crypto::provisionalLinesNonce(Bytes(12, 0));
        ADD_FAILURE() << "a provisional lines nonce took twelve bytes";
    } catch (const KavriRulesError& error) {
        EXPECT_EQ(error.description(),
                  "The rules refused a value: a provisional lines nonce takes eight random bytes.");
    }
}

// Both nonces are built from the same eight bytes, so the recognisers must tell them apart by
// something other than the random part; a copy-name nonce one byte short or one byte long is not
// recognised.
TEST(PrivateBetaOperationCryptoTest, RecognisesCopyNameAndProvisionalLinesNonces) {
    const Bytes random(8, 0x5a);
    const Bytes copyName = bytesOf(Crypto::copyNameNonce(random));
    const Bytes lines = bytesOf(Crypto::provisionalLinesNonce(random));
    EXPECT_TRUE(Crypto::isCopyNameNonce(copyName));
    EXPECT_FALSE(Crypto::isCopyNameNonce(lines));
    EXPECT_FALSE(Crypto::isCopyNameNonce(Bytes(copyName.begin(), copyName.end() - 1)));
    Bytes longer = copyName;
    longer.push_back(0);
    EXPECT_FALSE(Crypto::isCopyNameNonce(longer));
    EXPECT_TRUE(Crypto::isProvisionalLinesNonce(lines));
    EXPECT_FALSE(Crypto::isProvisionalLinesNonce(copyName));
}

// The overload that takes a SecretBytes output fills it on success and leaves it empty after both
// kinds of refusal: a tag failure from wrong associated data, and a size refusal from a 31-byte
// key. The buffer is refilled between the two refusals so the second check is not met trivially.
TEST(PrivateBetaOperationCryptoTest, AKeptBufferIsEmptiedByEveryRefusal) {
    const Bytes key(32, 1), nonce(12, 2), aad = {1};
    const Bytes sealed = Crypto::sealCiphertextThenTag(Bytes(64, 9), key, nonce, aad);
    SecretBytes buffer;
    Crypto::openCiphertextThenTag(sealed, key, nonce, aad, buffer);
    EXPECT_EQ(buffer.exposedCopy(), Bytes(64, 9));
    // Empty associated data instead of {1} fails authentication, not a size check.
    EXPECT_EQ(operationFailure(
                  [&] { Crypto::openCiphertextThenTag(sealed, key, nonce, Bytes{}, buffer); }),
              cryptographicFailure);
    EXPECT_TRUE(buffer.empty());
    Crypto::openCiphertextThenTag(sealed, key, nonce, aad, buffer);
    EXPECT_EQ(operationFailure(
                  [&] { Crypto::openCiphertextThenTag(sealed, Bytes(31, 1), nonce, aad, buffer); }),
              invalidValue);
    EXPECT_TRUE(buffer.empty());
}

// Sizes are checked first and refuse as invalidValue; inputs of the right size that have been
// altered fail authentication as cryptographicFailure.
TEST(PrivateBetaOperationCryptoTest, SealAndOpenRefuseInTheProtocolsTerms) {
    const Bytes key(32, 1), nonce(12, 2), aad = {1, 2, 3}, plaintext = {9, 9, 9, 9};
    const Bytes sealed = Crypto::sealCiphertextThenTag(plaintext, key, nonce, aad);
    // The sealed form is the ciphertext followed by a 16-byte tag: 4 bytes of plaintext seal to
    // 20.
    EXPECT_EQ(sealed.size(), plaintext.size() + 16);
    EXPECT_EQ(Crypto::openCiphertextThenTag(sealed, key, nonce, aad).exposedCopy(), plaintext);
    // Empty plaintext still gives a 16-byte tag and opens back to nothing.
    EXPECT_EQ(Crypto::sealCiphertextThenTag({}, key, nonce, aad).size(), 16u);
    EXPECT_TRUE(Crypto::openCiphertextThenTag(Crypto::sealCiphertextThenTag({}, key, nonce, aad),
                                              key, nonce, aad)
                    .empty());

    // Flips the top bit of one byte in a copy and keeps the size, so only authentication can catch
    // the change.
    auto flipped = [](Bytes bytes, std::size_t index) {
        bytes[index] ^= 0x80;
        return bytes;
    };
    // Fifteen bytes cannot even hold the tag.
    EXPECT_EQ(
        operationFailure([&] { Crypto::openCiphertextThenTag(Bytes(15, 0), key, nonce, aad); }),
        invalidValue);
    // The key must be 32 bytes and the nonce 12; keys of 16 and 31 bytes and nonces of 16 and 11
    // bytes are each refused.
    EXPECT_EQ(
        operationFailure([&] { Crypto::openCiphertextThenTag(sealed, Bytes(16, 1), nonce, aad); }),
        invalidValue);
    EXPECT_EQ(
        operationFailure([&] { Crypto::openCiphertextThenTag(sealed, key, Bytes(16, 2), aad); }),
        invalidValue);
    EXPECT_EQ(operationFailure(
                  [&] { Crypto::sealCiphertextThenTag(plaintext, Bytes(31, 1), nonce, aad); }),
              invalidValue);
    EXPECT_EQ(
        operationFailure([&] { Crypto::sealCiphertextThenTag(plaintext, key, Bytes(11, 2), aad); }),
        invalidValue);
    // In the 20-byte sealed input, index 0 alters the ciphertext and index 19, the last byte,
    // alters the tag.
    EXPECT_EQ(operationFailure(
                  [&] { Crypto::openCiphertextThenTag(flipped(sealed, 0), key, nonce, aad); }),
              cryptographicFailure);
    EXPECT_EQ(operationFailure(
                  [&] { Crypto::openCiphertextThenTag(flipped(sealed, 19), key, nonce, aad); }),
              cryptographicFailure);
    // A changed nonce, changed associated data or changed key gives the same cryptographicFailure
    // as changed ciphertext.
    EXPECT_EQ(operationFailure(
                  [&] { Crypto::openCiphertextThenTag(sealed, key, flipped(nonce, 5), aad); }),
              cryptographicFailure);
    EXPECT_EQ(operationFailure(
                  [&] { Crypto::openCiphertextThenTag(sealed, key, nonce, flipped(aad, 2)); }),
              cryptographicFailure);
    EXPECT_EQ(operationFailure(
                  [&] { Crypto::openCiphertextThenTag(sealed, flipped(key, 0), nonce, aad); }),
              cryptographicFailure);
}

// Dumps and re-parses the JSON, so each request is built from a standalone Json value rather than
// a reference into the loaded vectors.
PrivateBetaOperationRequest requestOf(const Json& requestJSON) {
    return PrivateBetaOperationRequest(Json::parse(requestJSON.dump()));
}

// Copies the request text with only "stage" replaced, so one builder can be tried against requests
// of several stages.
PrivateBetaOperationRequest requestWithStage(const Json& requestJSON, std::string_view stage) {
    Json changed = requestJSON;
    changed["stage"] = stage;
    return requestOf(changed);
}

// Argument order: session ID, transcript digest, mobile key ID, desktop key ID.
PrivateBetaPairWrappingContext contextOf(const Json& v) {
    return PrivateBetaPairWrappingContext(v.at("sessionID"), v.at("transcriptSHA256"),
                                          v.at("mobileDeviceKeyID"), v.at("desktopDeviceKeyID"));
}

// Assumes the vector text parses and dereferences the optional that date() returns.
std::chrono::system_clock::time_point timeOf(const std::string& text) {
    return *PrivateBetaOperationUTC::date(text);
}

TEST(PrivateBetaOperationCryptoTest, AssociatedDataMatchesIndependentVectors) {
    const Json v = vectors();
    const auto& transcribe = v.at("transcribe");
    const auto& copy = v.at("copy");
    const auto request = requestOf(transcribe.at("manifest").at("request"));
    const auto copyRequest = requestOf(copy.at("manifest").at("request"));
    const auto& aads = v.at("aads");

    EXPECT_EQ(Crypto::requestKeyWrapAAD(request), hexBytes(transcribe.at("requestKeyWrapAad")));
    const auto& chunks = transcribe.at("manifest").at("chunks");
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(Crypto::analysisChunkAAD(request, chunks[i].at("sequence"),
                                           chunks[i].at("startSample"), chunks[i].at("endSample")),
                  hexBytes(transcribe.at("analysisChunkAads").at(i)));
    }
    EXPECT_EQ(Crypto::analysisChunkAAD(copyRequest, 0, 0, 48'000),
              hexBytes(aads.at("analysisChunkCopyFirst")));
    // The fetched, copy-name and provisional-lines vectors sit at the top of the ranges the table
    // test accepts: sequence 4,095 with 960,000 bytes, name index 1,023 and 10,000 completed
    // units.
    EXPECT_EQ(Crypto::fetchedChunkAAD(requestOf(v.at("fetchRequest")), 4'095, 960'000),
              hexBytes(aads.at("fetchedChunk").at("aad")));
    EXPECT_EQ(Crypto::copyNameAAD(copyRequest, 1'023), hexBytes(aads.at("copyName").at("aad")));
    EXPECT_EQ(Crypto::provisionalLinesAAD(request, 10'000),
              hexBytes(aads.at("provisionalLines").at("aad")));
    EXPECT_EQ(Crypto::recordingRecordAAD(requestOf(v.at("update").at("manifest").at("request"))),
              hexBytes(aads.at("recordingRecordUpdate")));
    EXPECT_EQ(Crypto::recordingRecordAAD(copyRequest), hexBytes(copy.at("recordingRecordAad")));

    const auto& result = aads.at("result");
    // The manifest digest and both times are bound into the result AAD through the context, with
    // the times read by PrivateBetaOperationUTC::date.
    const PrivateBetaResultCryptographicContext context(request, transcribe.at("manifestSha256"),
                                                        timeOf(result.at("createdAtUtc")),
                                                        timeOf(result.at("expiresAtUtc")));
    EXPECT_EQ(Crypto::resultAAD(context), hexBytes(result.at("aad")));
}

// For each operation, the shared secret and context derive the pair wrapping key. That key then
// opens the manifest's wrapped request key under its key-wrap nonce and requestKeyWrapAAD, so a
// fault anywhere along the chain shows up as a mismatch.
TEST(PrivateBetaOperationCryptoTest, PairWrappingKeyAndKeyWrapMatchIndependentVectors) {
    const Json v = vectors();
    for (const char* name : {"transcribe", "copy", "update"}) {
        const auto& op = v.at(name);
        const auto context = contextOf(op.at("context"));
        // Streaming name labels each failure with the operation it came from.
        EXPECT_EQ(Crypto::pairWrappingHKDFInfo(context), hexBytes(op.at("hkdfInfo"))) << name;
        const SecretBytes pairKey =
            Crypto::derivePairWrappingKey(hexBytes(op.at("sharedSecret")), context);
        EXPECT_EQ(pairKey.exposedCopy(), hexBytes(op.at("pairWrappingKey"))) << name;

        const auto& manifest = op.at("manifest");
        // The manifest carries the wrapped key and its nonce as base64 text, and the decode is
        // assumed to succeed.
        const Bytes wrapped = *base64Decode(manifest.at("wrappedRequestKey").get<std::string>());
        const Bytes nonce = *base64Decode(manifest.at("keyWrapNonce").get<std::string>());
        const auto request = requestOf(manifest.at("request"));
        const SecretBytes requestKey = Crypto::openCiphertextThenTag(
            wrapped, pairKey.span(), nonce, Crypto::requestKeyWrapAAD(request));
        EXPECT_EQ(requestKey.exposedCopy(), hexBytes(op.at("requestKey"))) << name;
    }
}

// Opens the last chunk with the request key from the vectors, the nonce for its sequence number
// and its chunk AAD; the plaintext is PCM at two bytes per sample.
TEST(PrivateBetaOperationCryptoTest, OpensTheIndependentlySealedChunkAndRecordingRecord) {
    const Json v = vectors();
    const auto& op = v.at("transcribe");
    const auto request = requestOf(op.at("manifest").at("request"));
    const auto& last = op.at("manifest").at("chunks").back();
    const Bytes key = hexBytes(op.at("requestKey"));
    const SecretBytes pcm = Crypto::openCiphertextThenTag(
        hexBytes(op.at("lastSealedChunk")), key, Crypto::analysisChunkNonce(last.at("sequence")),
        Crypto::analysisChunkAAD(request, last.at("sequence"), last.at("startSample"),
                                 last.at("endSample")));
    // Two bytes per sample: for example, startSample 0 and endSample 5 give 10 bytes.
    ASSERT_EQ(pcm.size(), 2u * (last.at("endSample").get<std::size_t>() -
                                last.at("startSample").get<std::size_t>()));
    // Each byte should be (position × 31 + 7) mod 256, where position counts bytes from the start
    // of the recording; offset places the chunk's first byte at twice its start sample. For a
    // chunk starting at sample 0, bytes 0 and 1 would be 7 and 38.
    const std::size_t offset = 2 * last.at("startSample").get<std::size_t>();
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        ASSERT_EQ(pcm.data()[i], static_cast<std::uint8_t>((offset + i) * 31 + 7)) << i;
    }

    // The recording record always uses the one fixed nonce, so only its AAD ties it to a request.
    const auto& copy = v.at("copy");
    const SecretBytes record = Crypto::openCiphertextThenTag(
        hexBytes(copy.at("recordingRecordSealed")), hexBytes(copy.at("requestKey")),
        Crypto::recordingRecordNonce(),
        Crypto::recordingRecordAAD(requestOf(copy.at("manifest").at("request"))));
    EXPECT_EQ(record.exposedCopy(), hexBytes(copy.at("recordingRecordPlaintext")));
}

// Builds requests of other stages from the transcription request and walks a table of limits, then
// checks which stages carry a recording record and which give provisional lines.
TEST(PrivateBetaOperationCryptoTest, AssociatedDataChecksTable) {
    const Json v = vectors();
    const auto& requestJSON = v.at("transcribe").at("manifest").at("request");
    const auto transcribe = requestOf(requestJSON);
    const auto copy = requestWithStage(requestJSON, "copy_recording");
    const auto fetch = requestWithStage(requestJSON, "fetch_recording");
    const auto speakers = requestWithStage(requestJSON, "identify_speakers");
    struct Row {
        const char* name;
        std::function<void()> build;
        bool accepted;
    };
    // Analysis chunks allow spans up to 160,000 samples for a transcription and 480,000 for a
    // copy. A span must not be empty and its start must not be negative, and sequences run from 0
    // to 1439. A span from 1 to INT64_MAX is refused as invalidValue rather than wrapping.
    const std::vector<Row> rows = {
        {"transcription span 160000", [&] { Crypto::analysisChunkAAD(transcribe, 0, 0, 160'000); },
         true},
        {"transcription span 160001", [&] { Crypto::analysisChunkAAD(transcribe, 0, 0, 160'001); },
         false},
        {"copy span 480000", [&] { Crypto::analysisChunkAAD(copy, 0, 0, 480'000); }, true},
        {"copy span 480001", [&] { Crypto::analysisChunkAAD(copy, 0, 0, 480'001); }, false},
        {"empty span", [&] { Crypto::analysisChunkAAD(transcribe, 0, 5, 5); }, false},
        {"negative start", [&] { Crypto::analysisChunkAAD(transcribe, 0, -1, 5); }, false},
        {"sequence 1439", [&] { Crypto::analysisChunkAAD(transcribe, 1'439, 0, 5); }, true},
        {"sequence 1440", [&] { Crypto::analysisChunkAAD(transcribe, 1'440, 0, 5); }, false},
        {"sequence -1", [&] { Crypto::analysisChunkAAD(transcribe, -1, 0, 5); }, false},
        {"span overflowing", [&] { Crypto::analysisChunkAAD(transcribe, 0, 1, INT64_MAX); }, false},
        {"fetched 2 bytes", [&] { Crypto::fetchedChunkAAD(fetch, 0, 2); }, true},
        {"fetched 960000 bytes", [&] { Crypto::fetchedChunkAAD(fetch, 0, 960'000); }, true},
        {"fetched 0 bytes", [&] { Crypto::fetchedChunkAAD(fetch, 0, 0); }, false},
        {"fetched 1 byte", [&] { Crypto::fetchedChunkAAD(fetch, 0, 1); }, false},
        {"fetched 3 bytes", [&] { Crypto::fetchedChunkAAD(fetch, 0, 3); }, false},
        {"fetched 960002 bytes", [&] { Crypto::fetchedChunkAAD(fetch, 0, 960'002); }, false},
        {"fetched for a copy", [&] { Crypto::fetchedChunkAAD(copy, 0, 2); }, false},
        {"fetched sequence 4096", [&] { Crypto::fetchedChunkAAD(fetch, 4'096, 2); }, false},
        {"copy name 1023", [&] { Crypto::copyNameAAD(copy, 1'023); }, true},
        {"copy name 1024", [&] { Crypto::copyNameAAD(copy, 1'024); }, false},
        {"copy name -1", [&] { Crypto::copyNameAAD(copy, -1); }, false},
        {"copy name for a fetch", [&] { Crypto::copyNameAAD(fetch, 0); }, false},
    };
    // Fetched chunks need the fetch stage, a sequence up to 4,095 and an even byte count from 2 to
    // 960,000; 0, 1, 3 and 960,002 are refused. Copy names need the copy stage and an index from 0
    // to 1,023. Accepted rows must not throw at all, and refused rows must throw invalidValue in
    // particular.
    for (const auto& row : rows) {
        if (row.accepted) {
            EXPECT_NO_THROW(row.build()) << row.name;
        } else {
            EXPECT_EQ(operationFailure(row.build), invalidValue) << row.name;
        }
    }
    // Only these five stages carry a recording record, and every other stage in allCases must be
    // refused, so a new stage has to be placed on one side of this list.
    const std::vector<std::string_view> withRecord = {
        "copy_recording", "update_recording", "pull_changes", "fetch_recording", "write_outline"};
    for (const PrivateBetaOperationStage stage : PrivateBetaOperationStages::allCases) {
        const std::string_view raw = PrivateBetaOperationStages::rawValue(stage);
        const auto request = requestWithStage(requestJSON, raw);
        const bool carries =
            std::find(withRecord.begin(), withRecord.end(), raw) != withRecord.end();
        if (carries) {
            EXPECT_NO_THROW(Crypto::recordingRecordAAD(request)) << raw;
        } else {
            EXPECT_EQ(operationFailure([&] { Crypto::recordingRecordAAD(request); }), invalidValue)
                << raw;
        }
    }
    // Provisional lines need the transcription stage and a completed count from 0 to 10,000; a
    // refusal by range and a refusal by stage give the same KavriRulesError sentence.
    for (const auto& [request, completed] :
         std::vector<std::pair<PrivateBetaOperationRequest, std::int64_t>>{
             {transcribe, 10'001}, {transcribe, -1}, {speakers, 0}}) {
        try {
            Crypto::provisionalLinesAAD(request, completed);
            ADD_FAILURE() << "provisional lines admitted " << completed;
        } catch (const KavriRulesError& error) {
            EXPECT_EQ(error.sentence(),
                      "only a transcription gives lines, within the progress units");
        }
    }
    // Zero, the bottom of the range, is accepted.
    EXPECT_NO_THROW(Crypto::provisionalLinesAAD(transcribe, 0));
}

// Changing only the session ID changes the info bytes, and so the key derived from the same
// 32-byte secret.
TEST(PrivateBetaOperationCryptoTest, DifferentSessionsGiveDifferentInfoAndKeys) {
    const Json v = vectors();
    const auto& c = v.at("transcribe").at("context");
    const auto a = contextOf(c);
    const PrivateBetaPairWrappingContext b(std::string(32, '0'), c.at("transcriptSHA256"),
                                           c.at("mobileDeviceKeyID"), c.at("desktopDeviceKeyID"));
    const Bytes secret(32, 0x33);
    EXPECT_NE(Crypto::pairWrappingHKDFInfo(a), Crypto::pairWrappingHKDFInfo(b));
    EXPECT_FALSE(Crypto::derivePairWrappingKey(secret, a) ==
                 Crypto::derivePairWrappingKey(secret, b));
    // The shared secret must be exactly 32 bytes; one byte fewer or one byte more is refused.
    EXPECT_EQ(operationFailure([&] { Crypto::derivePairWrappingKey(Bytes(31, 1), a); }),
              invalidValue);
    EXPECT_EQ(operationFailure([&] { Crypto::derivePairWrappingKey(Bytes(33, 1), a); }),
              invalidValue);
}

// Each refused row breaks one rule. The session ID must be 32 lower-case hexadecimal digits, and
// the transcript digest and both device key IDs 64 lower-case digits. The two device key IDs must
// also differ.
TEST(PrivateBetaOperationCryptoTest, PairWrappingContextRefusals) {
    const std::string session(32, 'a'), digest(64, 'b'), mobile(64, 'c'), desktop(64, 'd');
    EXPECT_NO_THROW(PrivateBetaPairWrappingContext(session, digest, mobile, desktop));
    const std::vector<std::array<std::string, 4>> refused = {
        {std::string(31, 'a'), digest, mobile, desktop},
        {std::string(32, 'A'), digest, mobile, desktop},
        {session, std::string(63, 'b'), mobile, desktop},
        {session, digest, std::string(64, 'C'), desktop},
        {session, digest, mobile, std::string(65, 'd')},
        {session, digest, mobile, mobile},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(operationFailure([&] { PrivateBetaPairWrappingContext(r[0], r[1], r[2], r[3]); }),
                  invalidValue);
    }
}

// The result context cuts its times down to whole milliseconds and then requires request creation
// ≤ created < expires ≤ request expiry, with a 64-digit lower-case digest.
TEST(PrivateBetaOperationCryptoTest, ResultContextCutsAndBoundsItsTimes) {
    using namespace std::chrono;
    const Json v = vectors();
    const auto request = requestOf(v.at("transcribe").at("manifest").at("request"));
    const std::string digest(64, 'e');
    const system_clock::time_point created = request.createdAt();
    const system_clock::time_point expires = request.expiresAt();
    const auto later = created + minutes(5);

    // created plus 400 µs is cut to created, so this context equals one built with created
    // exactly.
    const PrivateBetaResultCryptographicContext justAfter(request, digest,
                                                          created + microseconds(400), later);
    EXPECT_EQ(justAfter.createdAt(), request.createdAt());
    EXPECT_EQ(justAfter, PrivateBetaResultCryptographicContext(request, digest, created, later));
    // A context covering the whole request lifetime is accepted, and so is the shortest one, 1 ms
    // ending at the request's expiry.
    EXPECT_NO_THROW(PrivateBetaResultCryptographicContext(request, digest, created, expires));
    EXPECT_NO_THROW(
        PrivateBetaResultCryptographicContext(request, digest, expires - milliseconds(1), expires));

    struct Row {
        const char* name;
        std::string digest;
        system_clock::time_point createdAt, expiresAt;
    };
    // The first row shows that the cut goes downward: created minus 400 µs becomes created minus 1
    // ms, which is before the request, whereas rounding to the nearest millisecond would have
    // given created.
    const std::vector<Row> refused = {
        {"0.4 ms before the request", digest, created - microseconds(400), later},
        {"expiry equals creation", digest, later, later},
        {"expiry before creation", digest, later, later - milliseconds(1)},
        {"expiry after the request's", digest, later, expires + milliseconds(1)},
        {"created at the request's expiry", digest, expires, expires + milliseconds(1)},
        {"upper-case digest", std::string(64, 'E'), created, later},
        {"short digest", std::string(63, 'e'), created, later},
    };
    for (const auto& row : refused) {
        EXPECT_EQ(operationFailure([&] {
                      PrivateBetaResultCryptographicContext(request, row.digest, row.createdAt,
                                                            row.expiresAt);
                  }),
                  invalidValue)
            << row.name;
    }
}

}  // namespace
}  // namespace kavri::privatebetaoperationcryptotest
