#include "backend/jobs/SealedOperationAudio.hpp"

#include <utility>

#include "backend/models/PrivateBetaOperationError.hpp"
#include "backend/protocol/OperationRecordReading.hpp"
#include "backend/protocol/PrivateBetaOperationCrypto.hpp"
#include "platform/system/WholeFile.hpp"

namespace kavri {

namespace {

void require(bool condition) {
    if (!condition) throw PrivateBetaOperationError::invalidValue();
}

}  // namespace

SealedOperationAudio::SealedOperationAudio(SecretBytes requestKey,
                                           PrivateBetaCompletedOperationDescriptor descriptor,
                                           PrivateBetaAnalysisManifest manifest)
    : requestKey_(std::move(requestKey)),
      descriptor_(std::move(descriptor)),
      manifest_(std::move(manifest)) {}

std::int64_t SealedOperationAudio::pieceCount() const {
    return static_cast<std::int64_t>(descriptor_.chunkFiles.size());
}

std::int64_t SealedOperationAudio::frameCount() const {
    return manifest_.frameCount();
}

std::vector<std::uint8_t> SealedOperationAudio::read(std::int64_t index) {
    require(index == nextIndex_ && index < pieceCount() &&
            index < static_cast<std::int64_t>(manifest_.chunks().size()));
    const auto position = static_cast<std::size_t>(index);
    const auto& chunk = manifest_.chunks()[position];
    const auto expectedBytes = static_cast<std::size_t>(chunk.ciphertextByteCount());
    // One buffer takes every chunk; a longer file is refused before it is read, so a damaged
    // chunk cannot fill memory.
    sealed_.resize(expectedBytes);
    const auto filled = WholeFile::readSizedInto(descriptor_.chunkFiles[position], sealed_);
    require(filled == expectedBytes && expectedBytes >= PrivateBetaOperationCrypto::tagBytes);
    require(operationrecord::sha256Hex(sealed_) == chunk.ciphertextSHA256());
    const auto aad = PrivateBetaOperationCrypto::analysisChunkAAD(
        manifest_.request(), chunk.sequence(), chunk.startSample(), chunk.endSample());
    // The plaintext goes straight into the reader's piece: the source keeps no copy of it.
    std::vector<std::uint8_t> piece(expectedBytes - PrivateBetaOperationCrypto::tagBytes);
    PrivateBetaOperationCrypto::openCiphertextThenTag(sealed_, requestKey_.span(), chunk.nonce(),
                                                      aad, piece);
    nextIndex_ += 1;
    byteCount_ += static_cast<std::int64_t>(piece.size());
    digest_.update(piece.data(), piece.size());
    if (nextIndex_ == pieceCount()) {
        // A last piece that fails the totals never reaches the reader, so it is wiped here.
        if (byteCount_ != 2 * manifest_.frameCount()) {
            wipeBytes(piece);
            throw PrivateBetaOperationError::invalidValue();
        }
        if (lowerHex(digest_.finish()) != manifest_.analysisPlaintextSHA256()) {
            wipeBytes(piece);
            throw PrivateBetaOperationError::cryptographicFailure();
        }
    }
    return piece;
}

}  // namespace kavri
