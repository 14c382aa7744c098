// Verifies import acknowledgements built from fuzzed keys, signatures and fields: from random
// bytes, or from a phone's valid acknowledgement with a byte changed. verify must never throw,
// must accept the valid signature and its (r, n - s) twin over the unchanged record, and can
// accept nothing under the phone's key that signs another message.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/host/PrivateBetaOperationUTC.hpp"
#include "backend/models/PrivateBetaOperationWireError.hpp"
#include "backend/protocol/PrivateBetaOperationImportAcknowledgement.hpp"
#include "platform/text/Base64.hpp"

namespace {

using namespace kavri;
using Bytes = std::vector<std::uint8_t>;
using Acknowledgement = PrivateBetaOperationImportAcknowledgement;

// Reads two hex digits per byte, so "0a" gives 10, and a last unpaired digit is dropped. The
// 130-digit phoneKey therefore gives 65 bytes.
Bytes fromHex(std::string_view text) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

// The phone's valid acknowledgement of testdata/protocol/import-acknowledgement-vectors.json.
const Bytes phoneKey = fromHex(
    "041cf3af3f3831546c00c6ce5e24165b465dcca7aa7678311f28fa2454a30fce18ebebf2cac6e9bb"
    "f547e345f70f7b1fa952b0427e81452c7eef4314ccc321d080");
const Bytes signature = *base64Decode(
    "MEUCIQDf/GkVJPI4mY2NMzJoplUkbFByrYeoDZdYCyxEF0XZegIgfotku/4NRZX/"
    "qz2sGo55biiYfXxEjFDbNTaL2oFcQbQ=");
const Bytes twinSignature = *base64Decode(
    "MEYCIQDf/"
    "GkVJPI4mY2NMzJoplUkbFByrYeoDZdYCyxEF0XZegIhAIF0m0MB8rprAFTCU+VxhpGUTn0xYotNqb6DPuh7BuOd");
// The four identifiers, in the order of the constructor's first four arguments. The first equals
// the requestId of the seed request. Their lengths (32, 64, 64 and 64 digits) are the lengths
// hexField reproduces.
const std::string fields[] = {"3d4befee5a5e155c95b071d2dfae12d1",
                              "f5666b92758684beb4ecca67668d035428d63b09ee4fc1f6889cebf29a9f2013",
                              "bc4019bc3e3929daa09c8cc12ac7a5045600ffa5a4bf7bc873126f701654b87c",
                              "ccaf457bb5bd027c2c8a321c54f0db7a8c967971b16ab99fc249d721831bbf49"};
const UtcMilliseconds importedAt = *PrivateBetaOperationUTC::date("2025-03-01T11:30:00.000Z");
const UtcMilliseconds expiresAt = *PrivateBetaOperationUTC::date("2025-03-01T14:00:00.000Z");
// Declared after importedAt because its initializer reads it, and objects at namespace scope in
// one file are initialized top to bottom. Fifteen minutes after import, it falls before expiresAt.
const UtcMilliseconds now = importedAt + std::chrono::minutes(15);

// Every construction gets the same fixed now, so runs differ only in the fuzzed fields, signature
// and times.
Acknowledgement build(const std::string (&ids)[4], const Bytes& signatureBytes,
                      UtcMilliseconds imported, UtcMilliseconds expires) {
    return Acknowledgement(ids[0], ids[1], ids[2], ids[3], signatureBytes, imported, expires, now);
}

// Built once, from the unchanged fields, times and signature. The entry point compares each fuzzed
// record's message to these bytes to tell whether it still signs what the phone signed.
const Bytes& validMessage() {
    static const Bytes message = build(fields, signature, importedAt, expiresAt).signatureMessage();
    return message;
}

// The flip XORs with 1 to 255, so the chosen byte always changes (0x04 with 0x01 gives 0x05), and
// the append adds one byte. Each step is optional, and an exhausted provider answers false, so the
// bytes can come back unchanged; that is how the valid key and signatures reach verify.
Bytes changed(Bytes bytes, FuzzedDataProvider& input) {
    if (!bytes.empty() && input.ConsumeBool()) {
        bytes[input.ConsumeIntegralInRange<std::size_t>(0, bytes.size() - 1)] ^=
            input.ConsumeIntegralInRange<std::uint8_t>(1, 255);
    }
    if (input.ConsumeBool()) bytes.push_back(input.ConsumeIntegral<std::uint8_t>());
    return bytes;
}

// Each digit takes one input byte modulo 16. Because the length matches the real field, only the
// content varies.
std::string hexField(FuzzedDataProvider& input, std::size_t digits) {
    std::string text;
    for (std::size_t i = 0; i < digits; ++i) {
        text.push_back("0123456789abcdef"[input.ConsumeIntegral<std::uint8_t>() % 16]);
    }
    return text;
}

}  // namespace

// The provider is read in a fixed order: key, signature, four ids, then the two times. Reordering
// the reads changes what every stored input means.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const Bytes key = input.ConsumeBool()
                          ? changed(phoneKey, input)
                          : input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange(0, 100));
    Bytes signatureBytes;
    switch (input.ConsumeIntegralInRange(0, 2)) {
        case 0:
            signatureBytes = changed(signature, input);
            break;
        case 1:
            signatureBytes = changed(twinSignature, input);
            break;
        default:
            signatureBytes =
                input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange(32, 160));
    }
    std::string ids[4];
    for (std::size_t i = 0; i < 4; ++i) {
        ids[i] = input.ConsumeBool() ? fields[i] : hexField(input, fields[i].size());
    }
    const auto imported =
        importedAt + std::chrono::milliseconds(input.ConsumeIntegralInRange(-1, 1));
    const auto expires = expiresAt + std::chrono::milliseconds(input.ConsumeIntegralInRange(-1, 1));
    std::optional<Acknowledgement> acknowledgement;
    try {
        acknowledgement.emplace(build(ids, signatureBytes, imported, expires));
    } catch (const PrivateBetaOperationWireError&) {
        return 0;
    }
    // verify is noexcept: a throw inside ends the process, which the fuzzer reports.
    const bool verified = acknowledgement->verify(key);
    const bool sameMessage = acknowledgement->signatureMessage() == validMessage();
    if (verified && key == phoneKey && !sameMessage) __builtin_trap();
    // Requires both the exact key and an unchanged signature or twin, because a changed byte in
    // either may rightly fail.
    if (!verified && key == phoneKey && sameMessage &&
        (signatureBytes == signature || signatureBytes == twinSignature)) {
        __builtin_trap();
    }
    return 0;
}
