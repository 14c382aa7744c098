/*
 * Builds wire messages and derives their type, payload JSON and body from the case and the record.
 * A table indexed by case position gives, for each case, a test of which record the variant must
 * hold and, for removals and refreshes, the frame type. The constructor uses the table to refuse a
 * wrong record or a refresh with the other case's frame type. payloadJSON uses it to give a
 * removal its frame type.
 */
#include "backend/protocol/PrivateBetaOperationWireMessage.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "backend/protocol/OperationWireReading.hpp"
#include "backend/protocol/PrivateBetaOperationWireProtocol.hpp"

namespace kavri {

namespace {

using Message = PrivateBetaOperationWireMessage;
using Payload = Message::Payload;

// Instantiated once per record type; rows stores a pointer to each so that a case can be checked
// against its record at run time.
template <typename Record>
bool holds(const Payload& payload) {
    return std::holds_alternative<Record>(payload);
}

// Several cases share one record, such as the three job-request cases and the two refresh and
// removal cases, so the frame type tells the two cases of a pair apart.
struct Row {
    bool (*holdsRecord)(const Payload&);
    // The frame type of a removal or refresh; empty for the other records.
    std::string_view frameType;
};

using Removal = PrivateBetaPairingRemoval;
using Refresh = PrivateBetaPairingRefreshPayload;

// One row per case, in the order of the cases.
constexpr std::array<Row, Message::caseCount> rows = {{
    {&holds<PrivateBetaAnalysisManifest>, {}},
    {&holds<PrivateBetaOperationMissingChunks>, {}},
    {&holds<PrivateBetaAnalysisChunk>, {}},
    {&holds<PrivateBetaEncryptedRecordingRecord>, {}},
    {&holds<PrivateBetaOperationResultRequest>, {}},
    {&holds<PrivateBetaOperationProgress>, {}},
    {&holds<PrivateBetaEncryptedResult>, {}},
    {&holds<PrivateBetaFetchedChunk>, {}},
    {&holds<PrivateBetaOperationImportAcknowledgement>, {}},
    {&holds<PrivateBetaOperationCompletion>, {}},
    {&holds<PrivateBetaOperationFailure>, {}},
    {&holds<Refresh>, Refresh::requestFrameType},
    {&holds<Refresh>, Refresh::responseFrameType},
    {&holds<PrivateBetaOperationJobRequest>, {}},
    {&holds<PrivateBetaOperationJobRequest>, {}},
    {&holds<Removal>, Removal::requestFrameType},
    {&holds<Removal>, Removal::responseFrameType},
    {&holds<PrivateBetaCopyStatus>, {}},
    {&holds<PrivateBetaOperationJobRequest>, {}},
    {&holds<PrivateBetaOperationWithdrawn>, {}},
}};

// Keeps the table and the wire's type list the same length, since both are indexed by the same
// case position.
static_assert(rows.size() == PrivateBetaOperationWireProtocol::wireMessageTypes.size());

// Is called only with the stored kind, which the constructor has already checked against the
// table's bounds.
const Row& rowOf(Message::Case kind) {
    return rows[static_cast<std::size_t>(kind)];
}

}  // namespace

PrivateBetaOperationWireMessage::PrivateBetaOperationWireMessage(Case kind, Payload payload)
    : kind_(kind), payload_(std::move(payload)) {
    const auto index = static_cast<std::size_t>(kind);
    // Constructing Case::completion with a failure record gives
    // holds<PrivateBetaOperationCompletion> false, and the message is refused with invalidMessage.
    wirerecord::require(index < rows.size() && rows[index].holdsRecord(payload_));
    // A refresh keeps its own frameType in its JSON, so it must equal the case's: a response-type
    // refresh is refused as mobileRefresh.
    if (const auto* refresh = std::get_if<Refresh>(&payload_))
        wirerecord::requireConstant(refresh->json(), "frameType", rows[index].frameType);
}

std::string_view PrivateBetaOperationWireMessage::messageType() const noexcept {
    // The case's position indexes the wire's type list, which shares its order.
    return PrivateBetaOperationWireProtocol::wireMessageTypes[static_cast<std::size_t>(kind_)];
}

Json PrivateBetaOperationWireMessage::payloadJSON() const {
    const std::string_view frameType = rowOf(kind_).frameType;
    return std::visit(
        [frameType](const auto& record) -> Json {
            // A removal is written with the frame type of its case, so one record serves both the
            // request and the response; every other record, a refresh included, writes its own
            // object.
            if constexpr (std::is_same_v<std::decay_t<decltype(record)>, Removal>)
                return record.json(frameType);
            else
                return record.json();
        },
        payload_);
}

// The pointer refers into this message's payload and is valid only while the message lives.
const std::vector<std::uint8_t>* PrivateBetaOperationWireMessage::body() const noexcept {
    if (const auto* chunk = std::get_if<PrivateBetaAnalysisChunk>(&payload_))
        return &chunk->ciphertext();
    if (const auto* chunk = std::get_if<PrivateBetaFetchedChunk>(&payload_))
        return &chunk->ciphertext();
    return nullptr;
}

}  // namespace kavri
