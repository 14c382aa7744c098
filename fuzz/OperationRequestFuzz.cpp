// Feeds arbitrary bytes through the strict reader into the operation request reader. A request
// that is accepted must write back to JSON that reads to an equal request with the same
// canonical bytes, and that JSON must equal the accepted input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/models/StrictOperationJSON.hpp"
#include "backend/protocol/PrivateBetaCanonicalWriter.hpp"
#include "backend/protocol/PrivateBetaOperationRequest.hpp"
#include "platform/json/JsonWriter.hpp"

namespace {

std::vector<std::uint8_t> canonical(const kavri::PrivateBetaOperationRequest& request) {
    kavri::PrivateBetaCanonicalWriter writer;
    request.appendCanonical(writer);
    return writer.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kavri::Json document;
    try {
        document = kavri::StrictOperationJSON::decode(
            std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const kavri::KavriError&) {
        return 0;
    }
    std::optional<kavri::PrivateBetaOperationRequest> request;
    try {
        request.emplace(document);
    } catch (const kavri::PrivateBetaOperationError&) {
        return 0;
    }
    const std::string written = kavri::JsonWriter::platformStyle(request->json());
    const kavri::PrivateBetaOperationRequest again(kavri::StrictOperationJSON::decode(written));
    if (!(again == *request) || canonical(again) != canonical(*request) ||
        !kavri::OperationJSONEquality::same(document, request->json())) {
        std::abort();
    }
    return 0;
}
